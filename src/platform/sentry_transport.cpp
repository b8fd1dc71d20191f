#include "platform/sentry_transport.hpp"

#include "platform/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>

namespace platform::sentry {

namespace {

constexpr std::string_view ENVELOPE_CONTENT_TYPE = "application/x-sentry-envelope";
constexpr std::chrono::seconds DEFAULT_RETRY_AFTER{60};
constexpr std::chrono::milliseconds FLUSH_POLL{5};
// Sentry answers with a small JSON object; anything larger is not worth reading.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} * 1024;

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool plain_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

constexpr long MAX_HOLD_SECONDS = 366L * 24 * 3600;

std::optional<long> read_seconds(std::string_view s) {
    s = trim(s);
    // Sentry may send fractions ("60.0"); whole seconds are enough here.
    if (auto dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
    long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
    // A hold of any length the server may name must still be a representable time from now; past a year it
    // makes no difference to a process that sends at most a few events an hour.
    return std::min(value, MAX_HOLD_SECONDS);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

}  // namespace

std::string Dsn::envelope_url() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

std::string Dsn::auth_header(std::string_view client) const {
    std::string out = "Sentry sentry_version=7, sentry_client=";
    out += client;
    out += ", sentry_key=";
    out += public_key;
    return out;
}

std::optional<Dsn> parse_dsn(std::string_view text) {
    Dsn dsn;
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    dsn.scheme = std::string(text.substr(0, sep));
    if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    if (rest.find_first_of("?# \t\r\n") != std::string_view::npos) return std::nullopt;

    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);

    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view userinfo = authority.substr(0, at);
    std::string_view hostport = authority.substr(at + 1);
    // A legacy secret after ":" is accepted and never used.
    std::string_view key = userinfo.substr(0, userinfo.find(':'));
    if (!plain_token(key)) return std::nullopt;
    dsn.public_key = std::string(key);

    auto colon = hostport.rfind(':');
    std::string_view host = hostport.substr(0, colon);
    if (!plain_token(host)) return std::nullopt;
    if (colon != std::string_view::npos && !all_digits(hostport.substr(colon + 1))) return std::nullopt;
    dsn.host = std::string(hostport);

    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto last = path.rfind('/');
    std::string_view project = path.substr(last + 1);
    if (!all_digits(project)) return std::nullopt;
    dsn.project_id = std::string(project);
    dsn.path = std::string(path.substr(0, last));
    // An empty segment ("host//1") would make an endpoint the server does not have.
    if (dsn.path.find("//") != std::string::npos || (!dsn.path.empty() && dsn.path.back() == '/')) return std::nullopt;
    return dsn;
}

std::string make_envelope(const nlohmann::ordered_json& header, const std::vector<EnvelopeItem>& items) {
    std::string out = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    for (const auto& item : items) {
        nlohmann::ordered_json item_header = {{"type", item.type}, {"length", item.payload.size()}};
        out += item_header.dump();
        out += '\n';
        out += item.payload;
        out += '\n';
    }
    return out;
}

std::string rate_limit_category(std::string_view item_type) {
    if (item_type == "event") return "error";
    return std::string(item_type);
}

void RateLimits::update(int status, const std::optional<std::string>& rate_limits_header,
                        const std::optional<std::string>& retry_after_header, SystemTime now) {
    if (rate_limits_header && !trim(*rate_limits_header).empty()) {
        for (std::string_view entry : split(*rate_limits_header, ',')) {
            auto fields = split(trim(entry), ':');
            auto seconds = read_seconds(fields[0]);
            if (!seconds) continue;
            SystemTime until = now + std::chrono::seconds(*seconds);
            std::vector<std::string_view> categories =
                fields.size() > 1 ? split(fields[1], ';') : std::vector<std::string_view>{""};
            for (std::string_view category : categories) {
                auto& slot = until_[std::string(trim(category))];
                slot = std::max(slot, until);
            }
        }
        return;
    }
    if (status != 429) return;
    auto seconds = retry_after_header ? read_seconds(*retry_after_header) : std::nullopt;
    SystemTime until = now + (seconds ? std::chrono::seconds(*seconds) : DEFAULT_RETRY_AFTER);
    auto& slot = until_[""];
    slot = std::max(slot, until);
}

bool RateLimits::limited(const std::string& category, SystemTime now) const {
    for (const auto& key : {std::string(), category}) {
        auto it = until_.find(key);
        if (it != until_.end() && now < it->second) return true;
    }
    return false;
}

struct Transport::State {
    Dsn dsn;
    TransportOptions options;
    std::optional<asio::any_io_executor> executor;
    std::deque<std::pair<std::string, std::string>> queue;  // category, envelope
    RateLimits limits;
    TransportStats stats;
    bool worker_running = false;
    bool in_flight = false;
};

namespace {

// Built outside the coroutine: g++ 12 rejects some braced initialisers inside coroutine bodies.
http::Options client_options(const Transport::State& state) {
    http::Options options;
    options.base_url = state.dsn.envelope_url();
    options.default_headers.emplace_back("X-Sentry-Auth", state.dsn.auth_header(state.options.client_name));
    options.timeout = state.options.request_timeout;
    options.max_response_bytes = MAX_ANSWER_BYTES;
    options.max_connections_per_host = 1;
    return options;
}

http::Request envelope_request(const Transport::State& state, std::string envelope) {
    http::Request request;
    request.method = "POST";
    request.target = state.dsn.envelope_url();
    request.body = std::move(envelope);
    request.content_type = std::string(ENVELOPE_CONTENT_TYPE);
    return request;
}

asio::awaitable<void> drain(std::shared_ptr<Transport::State> state) {
    http::Client client(co_await asio::this_coro::executor, client_options(*state));
    while (!state->queue.empty()) {
        std::string category = std::move(state->queue.front().first);
        std::string envelope = std::move(state->queue.front().second);
        state->queue.pop_front();
        if (state->limits.limited(category, platform::now())) {
            ++state->stats.dropped;
            continue;
        }
        state->in_flight = true;
        try {
            http::Response response = co_await client.send(envelope_request(*state, std::move(envelope)));
            state->limits.update(response.status, response.header("X-Sentry-Rate-Limits"),
                                 response.header("Retry-After"), platform::now());
            if (response.ok())
                ++state->stats.sent;
            else
                ++state->stats.failed;
        } catch (...) {
            // Monitoring must never take the agent down: a lost event is the price of a broken link.
            ++state->stats.failed;
        }
        state->in_flight = false;
    }
}

void spawn_drain(const std::shared_ptr<Transport::State>& state) {
    state->worker_running = true;
    asio::co_spawn(
        *state->executor, [state] { return drain(state); },
        [state](std::exception_ptr) {
            state->worker_running = false;
            state->in_flight = false;
            // Envelopes submitted while the last request was finishing start the next drain.
            if (!state->queue.empty() && state->executor) spawn_drain(state);
        });
}

}  // namespace

Transport::Transport(Dsn dsn, TransportOptions options) : state_(std::make_shared<State>()) {
    state_->dsn = std::move(dsn);
    state_->options = std::move(options);
}

Transport::~Transport() = default;

void Transport::attach(asio::any_io_executor executor) {
    state_->executor = std::move(executor);
    start_worker();
}

bool Transport::submit(std::string category, std::string envelope) {
    if (state_->queue.size() >= state_->options.queue_capacity || state_->limits.limited(category, platform::now())) {
        ++state_->stats.dropped;
        return false;
    }
    state_->queue.emplace_back(std::move(category), std::move(envelope));
    start_worker();
    return true;
}

void Transport::start_worker() {
    if (state_->worker_running || !state_->executor || state_->queue.empty()) return;
    spawn_drain(state_);
}

bool Transport::idle() const { return state_->queue.empty() && !state_->worker_running; }

asio::awaitable<bool> Transport::flush(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!idle()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(FLUSH_POLL);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

TransportStats Transport::stats() const { return state_->stats; }

}  // namespace platform::sentry
