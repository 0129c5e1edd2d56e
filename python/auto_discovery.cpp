// AutoDiscovery and DiscoveredDevice: finding workstations on the local network.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "ostrel_link_json/autodiscovery.hpp"
#include "register.hpp"
#include "signal_checks.hpp"

namespace {

// Joins the address and port strings with a colon and no scheme in front; this backs the read-only
// url property and is what the discover() example prints.
std::string url(const DiscoveredDevice& device)
{
    return device.ip_address + ":" + device.port;
}

// Builds the Python repr. The address and port are quoted because both are strings, and
// recovery_mode is spelled True or False, so the text reads as a Python call.
std::string representation(const DiscoveredDevice& device)
{
    return "DiscoveredDevice(ip_address='" + device.ip_address + "', port='" + device.port +
           "', recovery_mode=" + (device.recovery_mode ? "True" : "False") + ")";
}

// The usage example here relies on the url property and the __repr__ bound below. Renaming either
// of them means this text must be edited too.
constexpr const char* discoverDoc =
    "\n    Scan the local network for Ostrel devices.\n\n"
    "    Broadcasts a discovery request on every local network interface and blocks\n"
    "    until the timeout passed to the constructor has elapsed, then returns the\n"
    "    devices that answered.\n\n"
    "    .. code-block:: python\n\n"
    "       import datetime\n"
    "       import ostrel_link\n\n"
    "       scanner = ostrel_link.AutoDiscovery(datetime.timedelta(seconds=3))\n"
    "       devices = scanner.discover()\n"
    "       print(f\"{len(devices)} device(s) found\")\n"
    "       for device in devices:\n"
    "           marker = \" [recovery mode]\" if device.recovery_mode else \"\"\n"
    "           print(f\"{device.url}{marker}: {device!r}\")\n\n"
    "    The returned objects hold only address and port: :meth:`ostrel_link.OstrelLink.id`\n"
    "    reads the serial number, model name and firmware version without a\n"
    "    persistent connection.\n\n"
    "    :returns: list of :class:`ostrel_link.DiscoveredDevice` objects found on the network\n";

} // namespace

void init_auto_discovery_wrap(pybind11::module_& top)
{
    // No constructor is bound, so Python code can only get these objects from discover(). Every
    // field is read-only.
    py::class_<DiscoveredDevice>(
        top, "DiscoveredDevice",
        "\n    Network location of a device found by :class:`ostrel_link.AutoDiscovery`.\n\n"
        "    Only contains the address and port. Construct a :class:`ostrel_link.OstrelLink`\n"
        "    with them and call :meth:`ostrel_link.OstrelLink.id` to read the device's details\n"
        "    (serial number, model, firmware).\n")
        .def_readonly("ip_address", &DiscoveredDevice::ip_address, "\n    IPv4 address of the device.\n")
        .def_readonly("port", &DiscoveredDevice::port, "\n    Port the device listens on.\n")
        .def_readonly("recovery_mode", &DiscoveredDevice::recovery_mode,
                      "\n    True if the device is in recovery mode.\n")
        .def_property_readonly("url", &url, "\n    Address and port in ``ip:port`` notation.\n")
        .def("__repr__", &representation);

    py::class_<AutoDiscovery>(top, "AutoDiscovery",
                              "\n    Discovers Ostrel devices on the local network.\n\n"
                              "    Broadcasts a discovery request on every local network interface; reachable\n"
                              "    devices answer with their address and port.\n")
        .def(py::init([](std::chrono::milliseconds discoveryTimeout) {
                 // pybind11's chrono conversion turns an int, a float of seconds or a timedelta
                 // into milliseconds. count() then passes the plain number, so 1.5 seconds arrives
                 // as 1500 and the default as 3000.
                 return AutoDiscovery(discoveryTimeout.count());
             }),
             py::arg("discovery_timeout") = std::chrono::milliseconds(3000),
             "\n    Create an auto discovery scanner.\n\n"
             "    :param discovery_timeout: how long to listen for device responses, in seconds (an int or a "
             "float) or a :class:`datetime.timedelta`\n")
        .def(
            "discover",
            [](const AutoDiscovery& self) { return releasedWithSignalHandlers([&] { return self.discover(); }); },
            discoverDoc);
}
