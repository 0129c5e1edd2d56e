#include "jobparameterfactory.hpp"

const JobParameterFactory& JobParameterFactory::getInstance()
{
    // Never destroyed: job infos may still be read while the process shuts down.
    static const JobParameterFactory* const instance = new JobParameterFactory();
    return *instance;
}

const JobParameterFactory::Builders* JobParameterFactory::find(std::string_view jobTypeName) const
{
    const auto found = builders.find(jobTypeName);
    return found == builders.end() ? nullptr : &found->second;
}
