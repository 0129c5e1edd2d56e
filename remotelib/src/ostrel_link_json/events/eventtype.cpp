/*
 * Maps an event's "type" text to EventTypeEnum by comparing it with each described enumerator
 * name.
 */
#include "eventtype.hpp"

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

std::optional<EventTypeEnum> eventTypeFromName(std::string_view name) noexcept
{
    std::optional<EventTypeEnum> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<EventTypeEnum>>([&](auto D) {
        // Every enumerator is still visited; the first match stays.
        if (!found && name == D.name) {
            found = D.value;
        }
    });
    return found;
}
