// Error monitoring and tracing for the platform's components, sent to a Sentry server.
//
// `init_sentry` runs once at start-up, before any task. With an empty `sentry_dsn` monitoring stays off:
// every function here still works (wrappers run their work, spans are inert) and nothing is sent.
//
// Transactions and spans: the process has at most one current transaction (the poll loop runs one unit of
// work at a time); `start_span` opens a child of it, or an inert span when there is none or monitoring is
// off. A Span finishes when it is destroyed or `finish`ed; its status stays unset unless set.
//
// Nothing here throws into callers because of delivery: events go out in the background on the event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace shared::sentry {

using Data = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

class Span {
public:
    Span();  // inert
    ~Span();
    Span(Span&&) noexcept;
    Span& operator=(Span&&) noexcept;

    void set_data(std::string key, nlohmann::ordered_json value);
    void set_tag(std::string key, std::string value);
    void set_status(std::string status);  // "ok", "internal_error", "resource_exhausted", ...
    void finish();
    bool recording() const;

    struct Impl;
    explicit Span(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// A child span of the current transaction (inert without one, or with monitoring off).
Span start_span(std::string op, std::string description = {});

}  // namespace shared::sentry
