// Kept apart from the rest of the session: only this constructor needs the
// concrete transports behind makeLinkLlSessionFactory.
#include "link_json_session.hpp"

LinkJsonSession::LinkJsonSession(std::string_view hostname, std::string_view port, int flags,
                                 std::string_view httpUser, std::string_view httpPassword)
    : LinkJsonSession(std::unique_ptr<LinkLlSessionAbstractFactory>(
          makeLinkLlSessionFactory(hostname, port, flags, httpUser, httpPassword)))
{
}
