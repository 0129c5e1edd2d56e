/*
 * Returns a per-user folder under /tmp that holds the requested locales. The folder is reused when
 * each locale already has its LC_CTYPE file. Otherwise the locales are built with localedef in a
 * fresh folder, which is then renamed into place.
 */
#include "generated_locales.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

std::string generatedLocales(const std::string& name, const std::vector<std::pair<std::string, std::string>>& locales)
{
    const std::filesystem::path directory = "/tmp/" + name + "-" + std::to_string(::getuid());
    const auto complete = [&](const std::filesystem::path& folder) {
        for (const auto& [source, encoding] : locales) {
            if (!std::filesystem::exists(folder / (source + "." + encoding) / "LC_CTYPE")) {
                return false;
            }
        }
        return true;
    };
    if (complete(directory)) {
        return directory;
    }
    // mkdtemp fills in the six X's, giving each process its own folder to build in.
    std::string pattern = directory.string() + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    bool made = true;
    for (const auto& [source, encoding] : locales) {
        const std::string command =
            "localedef -c -i " + source + " -f " + encoding + " " + pattern + "/" + source + "." + encoding +
            " >/dev/null 2>&1";
        made = made && std::system(command.c_str()) == 0;
    }
    std::error_code ignored;
    if (made && complete(pattern)) {
        // Another process may have won the race; its directory serves as well.
        std::filesystem::rename(pattern, directory, ignored);
    }
    // Removes the build folder whether or not the rename succeeded; the result depends only on
    // what the shared folder now holds, whichever process made it.
    std::filesystem::remove_all(pattern, ignored);
    return complete(directory) ? directory.string() : std::string{};
}
