#pragma once

// The pattern of every control, query, calibration and service job class: a
// parameter class with one read-write property per member of the job's parameter
// record; a job class derived from AbstractMeasurementJob whose __init__ takes
// the record's members in order; the `parameters` property, a view into the
// job's own parameter object; and, for a query job, get_job_result. Names come
// from the records' described member lists (through the member machinery of the
// measurement jobs, described_binding.hpp), so property and argument names are
// the JSON keys by construction. A job group's register function lists its jobs
// as JobRow entries, each with its Python names and docstrings; jobs that differ
// from the pattern take the single steps below and add what is theirs.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "conversions.hpp"
#include "described_binding.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate.hpp"

namespace ControlJobBinding {

template <class Job>
using JobClass = py::class_<Job, AbstractMeasurementJob>;

// One job class of the pattern. The last `defaultedArguments` arguments of
// __init__ default to the values of those members in `defaults`, converted to
// Python once, at registration.
template <class Job, std::size_t defaultedArguments = 0>
struct JobRow {
    const char* name;
    std::string initDoc;
    // Null for a job without a parameter class; such a job has no `parameters`.
    const char* parameterClass = nullptr;
    // The docstring of get_job_result, for query jobs.
    const char* resultDoc = nullptr;
    typename Job::ParameterRecord defaults{};
    // get_job_result is registered before `parameters` instead of after it.
    bool resultFirst = false;
};

template <class Job>
inline constexpr bool isParameterless =
    std::is_same_v<typename Job::ParameterRecord, AbstractMeasurementJob::Parameterless>;

template <class Job>
concept QueryJob = requires(const Job& job) { job.getJobResult(); };

// The parameter class: no constructor, one read-write property per record
// member, named as the member, in member order, without docstrings.
template <class Job, std::size_t defaultedArguments>
py::class_<typename Job::SerializableParameterStruct>
defineParameterClass(py::module_& module, const JobRow<Job, defaultedArguments>& row)
{
    py::class_<typename Job::SerializableParameterStruct> parameterClass(module, row.parameterClass);
    if constexpr (!isParameterless<Job>) {
        DescribedBinding::defineMemberProperties<typename Job::ParameterRecord>(parameterClass);
    }
    return parameterClass;
}

// __init__ with one argument per record member, in member order, each named as
// the member; the new job holds the record and nothing else (no meta data, no
// stop conditions, a fresh job info, default options).
template <class Job, std::size_t defaultedArguments>
void defineRecordInit(JobClass<Job>& jobClass, const JobRow<Job, defaultedArguments>& row)
{
    if constexpr (isParameterless<Job>) {
        jobClass.def(py::init<>(), row.initDoc.c_str());
    } else {
        using Record = typename Job::ParameterRecord;
        static_assert(defaultedArguments <= DescribedBinding::memberCount<Record>, "more defaults than arguments");
        constexpr std::size_t required = DescribedBinding::memberCount<Record> - defaultedArguments;
        using FieldWise = DescribedBinding::FieldWise<Record, required>;
        auto init = FieldWise::init([](const Record& record) { return std::make_unique<Job>(record); });
        std::apply([&](auto&&... arguments) { jobClass.def(std::move(init), arguments..., row.initDoc.c_str()); },
                   FieldWise::arguments(row.defaults));
    }
}

// A new Python object with a copy of the job's result on every call.
template <class Job>
    requires QueryJob<Job>
void defineJobResult(JobClass<Job>& jobClass, const char* doc)
{
    jobClass.def("get_job_result", &Job::getJobResult, doc);
}

// The block that ends every job constructor's docstring: the "/job/start"
// request that a run of the job sends, with example values. Each entry of
// `parameters` is one "key": value line of the "parameters" object.
inline std::string jobStartExample(std::string_view type, std::initializer_list<std::string_view> parameters,
                                   std::string_view requestId)
{
    std::string text = "    .. collapse:: WebSocket JSON Example\n\n"
                       "       .. code-block:: json\n\n"
                       "          {\n"
                       "            \"do\": \"/job/start\",\n"
                       "            \"job\": {\n"
                       "              \"type\": \"";
    text.append(type).append("\",\n");
    if (parameters.size() == 0) {
        text += "              \"parameters\": {}\n";
    } else {
        text += "              \"parameters\": {\n";
        std::size_t written = 0;
        for (const std::string_view parameter : parameters) {
            text.append("                ").append(parameter).append(++written < parameters.size() ? ",\n" : "\n");
        }
        text += "              }\n";
    }
    text.append("            },\n            \"request_id\": \"").append(requestId).append("\"\n          }\n");
    return text;
}

// The job class with __init__, then `parameters` when it has a parameter class,
// then get_job_result for a query job (or the other way round, as the row says).
// Further methods go on the returned class.
template <class Job, std::size_t defaultedArguments>
JobClass<Job> defineJob(py::module_& module, const JobRow<Job, defaultedArguments>& row)
{
    JobClass<Job> jobClass(module, row.name);
    defineRecordInit(jobClass, row);
    auto defineResult = [&] {
        if constexpr (QueryJob<Job>) {
            defineJobResult(jobClass, row.resultDoc);
        }
    };
    if (row.resultFirst) {
        defineResult();
    }
    if (row.parameterClass != nullptr) {
        DescribedBinding::defineParametersProperty(jobClass, row.parameterClass);
    }
    if (!row.resultFirst) {
        defineResult();
    }
    return jobClass;
}

} // namespace ControlJobBinding
