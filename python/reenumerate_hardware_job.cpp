// The constructor of ReenumerateHardwareJob, a job without parameters whose class
// the module body declares.

#include "conversions.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "register.hpp"

// Receives the handle of the class that the module body has already declared, and only adds a
// constructor to it, so it must run after that declaration.
void def_reenumerate_hardware_job_init(pybind11::handle jobClass)
{
    // The borrowed handle is viewed as a class_ of ReenumerateHardwareJob over
    // AbstractMeasurementJob, so def adds __init__ to the existing Python class. These template
    // arguments must match the declaration's, since reinterpret_borrow checks nothing.
    // py::init<>() takes no arguments, as the job has no parameters.
    py::reinterpret_borrow<py::class_<ReenumerateHardwareJob, AbstractMeasurementJob>>(jobClass).def(
        py::init<>(),
        "\n    Reenumerate hardware job\n\n"
        "    Reenumerates all connected hardware devices to detect newly connected or disconnected potentiostats,\n"
        "    for example:\n\n"
        "    - external potentiostats\n"
        "    - KIRO extension cards\n\n"
        "    After executing this job, the hardware has to be reconfigured again using the "
        ":class:`ostrel_link.control.SetHardwareSettingsJob`.\n\n"
        "    .. collapse:: WebSocket JSON Example\n\n"
        "       .. code-block:: json\n\n"
        "          {\n"
        "            \"do\": \"/job/start\",\n"
        "            \"job\": {\n"
        "              \"type\": \"reenumerate_hardware\",\n"
        "              \"parameters\": {}\n"
        "            },\n"
        "            \"request_id\": \"reenumerate-hardware-job-uuid-example\"\n"
        "          }\n");
}
