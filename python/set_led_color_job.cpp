// SetLedColorJob, the colour of the workstation's lower RGB LED, from three
// components or from one 0xAARRGGBB value.

#include <cstdint>
#include <memory>

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

namespace {

// The top byte of the value is dropped.
SetLedColorParameters colorOf(std::uint32_t led)
{
    // Each cast keeps the low eight bits of the shifted value. For example, 0x80FF8000 gives red
    // 0xFF, green 0x80 and blue 0x00.
    return {.red = static_cast<std::uint8_t>(led >> 16),
            .green = static_cast<std::uint8_t>(led >> 8),
            .blue = static_cast<std::uint8_t>(led)};
}

// Adds a constructor taking one integer colour to the class that defineJob returned.
void defineColorValueInit(JobClass<SetLedColorJob>& jobClass)
{
    // A Python int that is negative or above 0xFFFFFFFF does not convert to std::uint32_t, so this
    // overload does not match it.
    jobClass.def(py::init([](std::uint32_t led) { return std::make_unique<SetLedColorJob>(colorOf(led)); }),
                 py::arg("led"),
                 "\n    Set LED Color using integer color values\n\n"
                 "    Color examples:\n\n"
                 "    - 0xFF0000 for red\n"
                 "    - 0x00FF00 for green\n"
                 "    - 0x0000FF for blue\n\n"
                 "    :param led: integer color value for lower LED\n");
}

} // namespace

// Adds SetLedColorJob, its parameter class and the single-value constructor to the control module.
void init_set_led_color_job_wrap(pybind11::module_& control)
{
    // The row's constructor takes the three components, each documented as 0 to 255.
    const JobRow<SetLedColorJob> setLedColor{
        .name = "SetLedColorJob",
        .initDoc = "\n    Set LED Colors using red green and blue values\n\n"
                   "    Only the color of the lower RGB LED can be set.\n\n"
                   "    :param red: red value from 0 to 255\n"
                   "    :param green: green value from 0 to 255\n"
                   "    :param blue: blue value from 0 to 255\n\n" +
                   jobStartExample("set_led_color", {R"("red": 255)", R"("green": 128)", R"("blue": 0)"},
                                   "set-led-color-job-uuid-example"),
        .parameterClass = "SetLedColorParametersPy",
    };

    defineParameterClass(control, setLedColor);
    // The `led` overload is tried after the field-wise one.
    auto jobClass = defineJob(control, setLedColor);
    // Must run after defineJob, which creates the class this adds to.
    defineColorValueInit(jobClass);
}
