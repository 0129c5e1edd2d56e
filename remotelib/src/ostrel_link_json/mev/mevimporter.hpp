#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "json_common/protocol/errorobject.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"

// Imports "With Header" snapshot files (.mev): the JSON description of a
// job-result resource, one 0x00 byte, then the resource's content, which the
// payload decoders of the datasets turn into a DC or impedance dataset. Every
// failure is an error object.
class MevImporter {
public:
    explicit MevImporter(bool ignoreProtocolVersionMismatch = false);

    // When true, files of a newer protocol version are imported anyway and a
    // missing protocol version is taken as the library's.
    bool ignore_protocol_version_mismatch;

    // OUT_OF_MEMORY, and nothing thrown, when what the file or the bytes ask for does not fit into memory;
    // STOPPED_MANUALLY once the calling thread's interruption said stop between two pieces of a file read
    // (work_checkpoints.hpp) or while a long metadata text is parsed (step_apart.hpp).
    std::expected<std::shared_ptr<DataSet>, ErrorObject> importFromMemory(std::string_view bytes) const;
    std::expected<std::shared_ptr<DataSet>, ErrorObject> importFromFile(const std::filesystem::path& path) const;

private:
    std::expected<std::shared_ptr<DataSet>, ErrorObject> importBytes(std::string_view bytes) const;
};

// For the typed imports: the imported dataset is of the other kind.
ErrorObject makeDatasetTypeMismatchError();
