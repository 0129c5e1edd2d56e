#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <stop_token>
#include <string_view>

#include "json_common/protocol/errorobject.hpp"

// One plain HTTP/1.1 GET on a thread and event loop of its own, so it needs no
// connection and may run on any thread. Blocks until the request has ended;
// gives the body of a 200 answer, or the error of the step that failed. A
// time-out of 0 sets no time limit; any other ends the request in time
// whatever the peer or the name resolution does: a step it ends reports
// "timed out after N ms" as its text, and a connection attempt it ends
// OPERATION_TIMED_OUT. No answer holds more than the
// HTTP library's limits allow (8 KiB of header, 8 MiB of body), with or without
// a time-out. An interruption of the calling thread (CallInterruption) ends
// the request as its time-out does, with STOPPED_MANUALLY; so does a stop asked
// on `cancelled`, from any thread, before the request has its result. Without a thread for
// the name resolution (NameResolution) the request fails as the resolver does,
// without one for the request itself with CONNECTION_FAILED.
std::expected<std::string, ErrorObject> runHttpGet(std::string_view target, std::string_view host,
                                                   std::string_view port, std::int64_t timeoutMs,
                                                   std::stop_token cancelled = {});

// Makes what Beast's HTTP code makes on its first use (its field table, chunk
// buffers and error categories). Called as the library is loaded: made by a
// request as another thread forks, it would be left half made in the child,
// whose own first request would then wait for it for good.
void makeBeastHttpStatics();

// The host as a URI and the Host field carry it: an IPv6 address in brackets
// (RFC 3986, 3.2.2), its zone's "%" as "%25" (RFC 6874), any other as it is.
std::string uriHost(std::string_view host);

// The Host field for `host` reached at `port` (RFC 9110, 7.2): its URI form,
// with the port unless it is HTTP's own, 80.
std::string httpHostField(std::string_view host, std::uint16_t port);

// CONNECTION_HTTP_ERROR for an answer other than 200; bytes of the reason that
// are not UTF-8 become U+FFFD.
ErrorObject httpStatusError(std::int64_t statusCode, std::string_view reason);
