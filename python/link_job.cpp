// The connection's classes: its event handlers, the records it returns and takes.

#include "register.hpp"

void init_link_job_wrap(pybind11::module_& top)
{
    init_event_handler_wrap(top);
    init_connection_records_wrap(top);
}
