/*
 * Turns log records, errors, messages and timed spans into JSON events, masks secrets in them and
 * hands them as envelopes to a transport. One process-wide client carries the options, the user
 * and the recent breadcrumbs; until it is created, captures do nothing and spans are inert. Error
 * events gain breadcrumbs and the current trace before they are sent, while a transaction gathers
 * its finished child spans in a shared state and sends them all when it ends itself. The client,
 * the executor and the current span are plain globals that this code does not lock.
 */
#include "shared/sentry.hpp"

#include "platform/cancellation.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/redaction.hpp"
#include "platform/sentry_transport.hpp"
#include "platform/text.hpp"
#include "shared/config.hpp"
#include "shared/version.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <random>

namespace shared::sentry {

namespace {

using json = nlohmann::ordered_json;

// Beyond this many the oldest breadcrumb is dropped, so an event shows the latest history.
constexpr std::size_t MAX_BREADCRUMBS = 100;
// Children that finish after the list is full are dropped, so a long transaction keeps its
// earliest finished spans and its event stays bounded.
constexpr std::size_t MAX_SPANS = 1000;
constexpr const char* SDK_NAME = "tindlewharf.sentry";
constexpr const char* REDACTED = "[redacted]";
// Shorter values are too common to replace inside texts without mangling them.
constexpr std::size_t MIN_SECRET_LENGTH = 6;

platform::log::Logger& logger() { return platform::log::get_logger("shared.sentry"); }

// Each 64-bit draw supplies up to 16 digits, lowest four bits first: a 32-digit trace or event id
// takes two draws, a 16-digit span id one. The ids need to be distinct, not secret, so an ordinary
// generator is enough.
std::string random_hex(std::size_t digits) {
    static std::mt19937_64 rng{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(digits);
    while (out.size() < digits) {
        auto bits = rng();
        for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) out += HEX[bits & 0xf];
    }
    return out;
}

// Sentry takes times as fractional seconds since the epoch: 1500 ms after it becomes 1.5.
double seconds(platform::SystemTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

using platform::is_cancellation;

// Sentry's name for the top level is "fatal", so critical is mapped by hand and the other names
// are only lower-cased.
std::string breadcrumb_level(platform::log::Level level) {
    using platform::log::Level;
    if (level >= Level::critical) return "fatal";
    return platform::to_lower(platform::log::level_name(level));
}

// A key given twice keeps its last value, because each assignment overwrites the earlier one.
json data_object(const Data& data) {
    json out = json::object();
    for (const auto& [key, value] : data) out[key] = value;
    return out;
}

// The transaction and its children share ownership of this state, so a child that outlives its
// transaction can still read `finished` and drop itself.
struct TxState {
    std::string trace_id;
    bool finished = false;
    json spans = json::array();
};

struct Client;
void capture_event(Client& client, Event event, const Hint& hint);
void capture_breadcrumb(Client& client, json crumb);

// Log records become breadcrumbs (INFO and above) and error events (ERROR and above).
class LogCapture final : public platform::log::Handler {
public:
    explicit LogCapture(Client& client) : Handler(platform::log::Level::info), client_(client) {}

protected:
    void emit(const platform::log::Record& record) override;

private:
    // A plain reference, although the logger shares ownership of the handler and could keep it
    // longer than the client. The handler must therefore be removed from the logger before the
    // client is destroyed.
    Client& client_;
};

struct Client {
    ClientOptions options;
    platform::sentry::Transport transport;
    json user;  // null until set
    std::deque<json> breadcrumbs;
    std::shared_ptr<LogCapture> log_capture;
    std::mt19937_64 sampler{std::random_device{}()};

    // Members are initialised in declaration order, so `options` is already filled when the
    // transport reads the queue capacity from it. The parameter `o` has been moved from by then;
    // declaring `transport` before `options` would read an unset value.
    Client(ClientOptions o, platform::sentry::Dsn dsn)
        : options(std::move(o)),
          transport(std::move(dsn), platform::sentry::TransportOptions{
                                        .client_name = std::string(SDK_NAME) + "/" + std::string(shared::version()),
                                        .queue_capacity = options.queue_capacity}) {}
};

// Set even when monitoring stays off, so the component name can be asked for either way.
std::string g_component;
std::unique_ptr<Client> g_client;
// Kept apart from the client so that the executor may be attached before or after the client is
// created.
std::optional<asio::any_io_executor> g_executor;
// The current transaction and the span new children hang under; only while a wrapper runs.
std::shared_ptr<TxState> g_current_tx;
std::string g_current_span_id;

// Fields common to errors and transactions. Empty options are left out rather than sent as empty
// strings, while `tags` is present even without entries so that later steps can add to it.
json base_event(const Client& client) {
    json event = {{"event_id", random_hex(32)}, {"timestamp", seconds(platform::now())}, {"platform", "native"}};
    if (!client.options.release.empty()) event["release"] = client.options.release;
    if (!client.options.environment.empty()) event["environment"] = client.options.environment;
    if (!client.options.server_name.empty()) event["server_name"] = client.options.server_name;
    event["sdk"] = {{"name", SDK_NAME}, {"version", std::string(shared::version())}};
    json tags = json::object();
    for (const auto& [key, value] : client.options.tags) tags[key] = value;
    event["tags"] = std::move(tags);
    if (!client.user.is_null()) event["user"] = client.user;
    return event;
}

void send(Client& client, Event event, const char* item_type) {
    // Known secrets are replaced before serialising, because JSON escaping would change one that
    // holds a quote or a backslash and a plain text search would then miss it. The general
    // redaction afterwards works on the finished text.
    redact_outgoing(event, client.options.secrets);
    // Invalid UTF-8, which a log message or error text may contain, is replaced with a substitute
    // character; the default handler would throw and lose the event.
    std::string payload = platform::redact(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    json header = {{"event_id", event.value("event_id", "")},
                   {"sent_at", platform::timestamp_utc_offset(platform::now())}};
    std::string envelope = platform::sentry::make_envelope(header, {{item_type, std::move(payload)}});
    client.transport.submit(platform::sentry::rate_limit_category(item_type), std::move(envelope));
}

void capture_event(Client& client, Event event, const Hint& hint) {
    // The breadcrumbs are copied, not consumed, so the next event carries them too.
    if (!client.breadcrumbs.empty()) {
        json values = json::array();
        for (const auto& crumb : client.breadcrumbs) values.push_back(crumb);
        event["breadcrumbs"] = {{"values", std::move(values)}};
    }
    // Links the error to the running transaction, so both can be found under one trace id.
    if (g_current_tx && !g_current_tx->finished)
        event["contexts"]["trace"] = {{"trace_id", g_current_tx->trace_id}, {"span_id", g_current_span_id}};
    // The hook runs before sending, so whatever it adds is redacted along with the rest.
    if (client.options.component_hooks) event = _before_send(std::move(event), hint);
    send(client, std::move(event), "event");
}

void capture_breadcrumb(Client& client, json crumb) {
    client.breadcrumbs.push_back(std::move(crumb));
    if (client.breadcrumbs.size() > MAX_BREADCRUMBS) client.breadcrumbs.pop_front();
}

// Sentry expects a list of exceptions under `values`; this builds a list of one.
json exception_value(std::string type, std::string value) {
    return {{"values", json::array({{{"type", std::move(type)}, {"value", std::move(value)}}})}};
}

// The event is captured before the record becomes a breadcrumb, so an error does not appear in its
// own history but does appear in that of the next event.
void LogCapture::emit(const platform::log::Record& record) {
    if (record.level >= platform::log::Level::error) {
        json event = base_event(client_);
        event["level"] = breadcrumb_level(record.level);
        event["logger"] = record.logger;
        event["logentry"] = {{"message", record.message}};
        if (record.error) {
            event["exception"] = exception_value(platform::log::exception_type(record.error),
                                                 platform::log::error_message(record.error));
        } else if (!record.exception.empty()) {
            // With only a formatted text at hand, type and message come from its first line:
            // "ValueError: bad id" has its separator at 10, giving "ValueError" and, from 12 on,
            // "bad id". A line without a separator becomes the type, with an empty message.
            std::string first_line = record.exception.substr(0, record.exception.find('\n'));
            auto sep = first_line.find(": ");
            event["exception"] =
                exception_value(first_line.substr(0, sep), sep == std::string::npos ? "" : first_line.substr(sep + 2));
        }
        capture_event(client_, std::move(event), Hint{record.error});
    }
    capture_breadcrumb(client_, {{"type", "log"},
                                 {"category", record.logger},
                                 {"level", breadcrumb_level(record.level)},
                                 {"message", record.message},
                                 {"timestamp", seconds(record.time)}});
}

// Walks arrays and object values recursively and rewrites a string only when a secret was found in
// it. Object keys are left as they are.
void redact_in(json& value, const std::vector<std::string>& secrets) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        bool changed = false;
        for (const auto& secret : secrets) {
            // The length test also skips the empty entries that unset settings leave in the list.
            if (secret.size() < MIN_SECRET_LENGTH || text.find(secret) == std::string::npos) continue;
            text = platform::replace_all(text, secret, REDACTED);
            changed = true;
        }
        if (changed) value = std::move(text);
    } else if (value.is_structured()) {
        for (auto& item : value) redact_in(item, secrets);
    }
}

}  // namespace

// A span without this state is inert: its setters and `finish` return at once, so callers need not
// ask whether monitoring is on.
struct Span::Impl {
    std::shared_ptr<TxState> tx;
    bool is_transaction = false;
    std::string name;  // transactions only
    std::string span_id;
    std::string parent_span_id;
    std::string op;
    std::string description;
    platform::SystemTime start;
    Tags tags;
    json data = json::object();
    std::string status;
    bool finished = false;
};

namespace {

// A span also ends in its destructor and when a span is moved onto it, where nothing may throw. Monitoring
// must never end the process, so a span that cannot be recorded or sent there (no memory) is dropped.
void finish_without_throwing(Span& span) noexcept {
    try {
        span.finish();
    } catch (...) {}
}

}  // namespace

Span::Span() = default;
Span::Span(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Span::~Span() { finish_without_throwing(*this); }
// Moving leaves the source without state, so its destructor does not record the span a second
// time.
Span::Span(Span&&) noexcept = default;
Span& Span::operator=(Span&& other) noexcept {
    if (this != &other) {
        // The span being replaced must end here, since overwriting its state would discard it
        // unrecorded.
        finish_without_throwing(*this);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

// Takes effect only before `finish`, which copies the data into the record.
void Span::set_data(std::string key, nlohmann::ordered_json value) {
    if (impl_) impl_->data[std::move(key)] = std::move(value);
}

void Span::set_tag(std::string key, std::string value) {
    if (!impl_) return;
    // A linear search keeps keys unique, with the last value winning.
    for (auto& [k, v] : impl_->tags)
        if (k == key) {
            v = std::move(value);
            return;
        }
    impl_->tags.emplace_back(std::move(key), std::move(value));
}

void Span::set_status(std::string status) {
    if (impl_) impl_->status = std::move(status);
}

bool Span::recording() const { return impl_ != nullptr; }

// Ends the span once; further calls, including the destructor's, do nothing. A child is added to
// its transaction's list, whereas a transaction builds an event from that list and sends it.
void Span::finish() {
    if (!impl_ || impl_->finished) return;
    Impl& s = *impl_;
    // Set before any work, so a failure further down is not tried again by the destructor.
    s.finished = true;
    auto end = platform::now();
    if (!s.is_transaction) {
        // Once the transaction has finished, its list has been handed over, so a late child has
        // nowhere to go.
        if (s.tx->finished || s.tx->spans.size() >= MAX_SPANS) return;
        json span = {{"trace_id", s.tx->trace_id},         {"span_id", s.span_id},
                     {"parent_span_id", s.parent_span_id}, {"op", s.op},
                     {"description", s.description},       {"start_timestamp", seconds(s.start)},
                     {"timestamp", seconds(end)}};
        if (!s.status.empty()) span["status"] = s.status;
        if (!s.tags.empty()) {
            json tags = json::object();
            for (const auto& [k, v] : s.tags) tags[k] = v;
            span["tags"] = std::move(tags);
        }
        if (!s.data.empty()) span["data"] = s.data;
        s.tx->spans.push_back(std::move(span));
        return;
    }
    // From here on children are refused and errors are no longer linked to this transaction, even
    // when there is no client to send it to.
    s.tx->finished = true;
    // A client that went away meanwhile (tests) takes no more transactions.
    if (!g_client) return;
    json event = base_event(*g_client);
    event["type"] = "transaction";
    event["transaction"] = s.name;
    event["transaction_info"] = {{"source", "custom"}};
    event["start_timestamp"] = seconds(s.start);
    // Overwrites the time that the base event took while it was being built.
    event["timestamp"] = seconds(end);
    json trace = {{"trace_id", s.tx->trace_id}, {"span_id", s.span_id}, {"op", s.op}};
    if (!s.status.empty()) trace["status"] = s.status;
    if (!s.data.empty()) trace["data"] = s.data;
    event["contexts"] = {{"trace", std::move(trace)}};
    // The transaction's own tags replace client tags of the same name.
    for (const auto& [k, v] : s.tags) event["tags"][k] = v;
    // The list can be moved out because the finished flag already keeps children from adding to
    // it.
    event["spans"] = std::move(s.tx->spans);
    if (g_client->options.component_hooks) event = _before_send_transaction(std::move(event));
    send(*g_client, std::move(event), "transaction");
}

namespace {

std::unique_ptr<Span::Impl> new_transaction(std::string name, std::string op) {
    if (!g_client) return nullptr;
    double rate = g_client->options.traces_sample_rate;
    // The draw lies in [0, 1). At a rate of 0.25 a draw of 0.1 is kept and one of 0.25 dropped; a
    // rate of 0 drops everything, and a rate of 1 or more skips the draw.
    if (rate < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(g_client->sampler) >= rate) return nullptr;
    auto impl = std::make_unique<Span::Impl>();
    impl->tx = std::make_shared<TxState>();
    impl->tx->trace_id = random_hex(32);
    impl->is_transaction = true;
    impl->name = std::move(name);
    impl->span_id = random_hex(16);
    impl->op = std::move(op);
    impl->start = platform::now();
    return impl;
}

// The parent is whichever span is current at creation. Without a running transaction there is
// nothing to report the child in, so none is made.
std::unique_ptr<Span::Impl> new_child(std::string op, std::string description) {
    if (!g_client || !g_current_tx || g_current_tx->finished) return nullptr;
    auto impl = std::make_unique<Span::Impl>();
    impl->tx = g_current_tx;
    impl->span_id = random_hex(16);
    impl->parent_span_id = g_current_span_id;
    impl->op = std::move(op);
    impl->description = std::move(description);
    impl->start = platform::now();
    return impl;
}

// Makes `tx`/`span_id` the current span while alive and puts the previous one back after.
class CurrentSpan {
public:
    // The previous values are moved out in the initialisers, before the body overwrites them.
    // Instances must be destroyed in reverse order of creation, or a stale span would be put back.
    CurrentSpan(std::shared_ptr<TxState> tx, std::string span_id)
        : saved_tx_(std::move(g_current_tx)), saved_span_(std::move(g_current_span_id)) {
        g_current_tx = std::move(tx);
        g_current_span_id = std::move(span_id);
    }
    ~CurrentSpan() {
        g_current_tx = std::move(saved_tx_);
        g_current_span_id = std::move(saved_span_);
    }
    // A copy would restore the saved span twice, so copying is ruled out.
    CurrentSpan(const CurrentSpan&) = delete;
    CurrentSpan& operator=(const CurrentSpan&) = delete;

private:
    std::shared_ptr<TxState> saved_tx_;
    std::string saved_span_;
};

// Runs `work` with `impl` (null: inert) as the current span; statuses and the failure as the header says.
asio::awaitable<void> run_in_span(std::unique_ptr<Span::Impl> impl, std::function<asio::awaitable<void>(Span&)> work) {
    std::optional<CurrentSpan> current;
    // Reads the state before the next statement moves it into the span. With inert work the
    // surrounding span stays current, so its children attach there.
    if (impl) current.emplace(impl->tx, impl->span_id);
    Span span(std::move(impl));
    std::exception_ptr failure;
    try {
        co_await work(span);
    } catch (...) {
        // The failure is held back so that the span gets its status and is finished before the
        // caller sees the exception.
        failure = std::current_exception();
    }
    current.reset();
    // Success and ordinary failures overwrite any status the work set itself. A cancellation sets
    // none, so a status given by the work survives it.
    if (!failure)
        span.set_status("ok");
    else if (!is_cancellation(failure))
        span.set_status("internal_error");
    span.finish();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// The new span does not become the current one, so spans opened while it lives are its siblings,
// not its children. Use `sentry_span` when the work should nest beneath it.
Span start_span(std::string op, std::string description) {
    auto impl = new_child(std::move(op), std::move(description));
    return impl ? Span(std::move(impl)) : Span();
}

asio::awaitable<void> sentry_transaction(std::string name, std::string op, Tags tags,
                                         std::function<asio::awaitable<void>(Span&)> work) {
    // Does not look at the current transaction: a nested call gets its own trace id and takes over
    // as current until its work ends.
    auto impl = new_transaction(std::move(name), std::move(op));
    if (impl)
        for (auto& tag : tags) impl->tags.push_back(std::move(tag));
    co_await run_in_span(std::move(impl), std::move(work));
}

// The work runs even when no transaction is active or monitoring is off; it then receives an inert
// span and the data is discarded.
asio::awaitable<void> sentry_span(std::string op, std::string description, Data data,
                                  std::function<asio::awaitable<void>(Span&)> work) {
    auto impl = new_child(std::move(op), std::move(description));
    if (impl)
        for (auto& [key, value] : data) impl->data[key] = std::move(value);
    co_await run_in_span(std::move(impl), std::move(work));
}

// Replaces the whole user, so a name or address from an earlier call does not linger when this one
// leaves it empty. Events built afterwards carry the new user.
void set_user_context(std::string user_id, std::string username, std::string email) {
    if (!g_client) return;
    json user = {{"id", std::move(user_id)}};
    if (!username.empty()) user["username"] = std::move(username);
    if (!email.empty()) user["email"] = std::move(email);
    g_client->user = std::move(user);
}

void add_breadcrumb(std::string message, std::string category, std::string level, const Data& data) {
    if (!g_client) return;
    json crumb = {{"message", std::move(message)},
                  {"category", std::move(category)},
                  {"level", std::move(level)},
                  {"timestamp", seconds(platform::now())}};
    if (!data.empty()) crumb["data"] = data_object(data);
    capture_breadcrumb(*g_client, std::move(crumb));
}

// The error travels along in the hint, from which the hook derives the exception type tag.
void capture_exception(std::exception_ptr error) {
    if (!g_client || !error) return;
    json event = base_event(*g_client);
    event["level"] = "error";
    event["exception"] = exception_value(platform::log::exception_type(error), platform::log::error_message(error));
    capture_event(*g_client, std::move(event), Hint{error});
}

// The empty hint means that no exception type tag is added to a message event.
void capture_message(std::string message, std::string level) {
    if (!g_client) return;
    json event = base_event(*g_client);
    event["level"] = std::move(level);
    event["logentry"] = {{"message", std::move(message)}};
    capture_event(*g_client, std::move(event), Hint{});
}

Event _before_send(Event event, const Hint& hint) {
    // Repairs a missing or malformed `tags` member first, since indexing a non-object by key would
    // throw.
    if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = json::object();
    event["tags"]["component"] = g_component;
    if (hint.error) {
        std::string type = platform::log::exception_type(hint.error);
        if (!type.empty()) event["tags"]["exception_type"] = type;
    }
    return event;
}

Event _before_send_transaction(Event event) {
    if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = json::object();
    event["tags"]["component"] = g_component;
    return event;
}

void redact_outgoing(Event& event, const std::vector<std::string>& secrets) { redact_in(event, secrets); }

bool init_client(ClientOptions options) {
    // An existing client wins: the new options are ignored and the call still reports success.
    if (g_client) return true;
    if (options.dsn.empty()) return false;
    auto dsn = platform::sentry::parse_dsn(options.dsn);
    if (!dsn) {
        logger().warning("Sentry DSN is malformed; monitoring stays off");
        return false;
    }
    // The DSN's key travels only in the auth header; it must never sit in an event as well.
    options.secrets.push_back(options.dsn);
    options.secrets.push_back(dsn->public_key);
    // Read now because the options are moved into the client on the next line.
    bool capture_logs = options.capture_log_records;
    g_client = std::make_unique<Client>(std::move(options), std::move(*dsn));
    if (g_executor) g_client->transport.attach(*g_executor);
    // Done after the client is stored, because the handler keeps a reference to it and may receive
    // a record as soon as it is registered.
    if (capture_logs) {
        g_client->log_capture = std::make_shared<LogCapture>(*g_client);
        platform::log::get_logger("").add_handler(g_client->log_capture);
    }
    return true;
}

void init_sentry(std::string component, const std::string& version) {
    init_sentry(std::move(component), version, shared::get_settings());
}

void init_sentry(std::string component, const std::string& version, const Settings& settings) {
    // The hooks read this global for each event, so it is set before a client can exist.
    g_component = component;
    if (settings.sentry_dsn.empty()) return;
    std::string host = platform::process::host_name();
    std::string release = component + "@" + version;
    std::vector<std::string> secrets = {settings.anthropic_api_key,
                                        settings.freelancer_api_token,
                                        settings.github_token,
                                        settings.agent_api_key,
                                        settings.google_oauth_client_secret,
                                        settings.signnow_api_key,
                                        settings.sentry_auth_token,
                                        settings.resend_api_key};
    // The environment may hold a different value from the loaded setting, so both are masked.
    for (const char* name : {"AGENT_API_KEY", "GITHUB_TOKEN"})
        if (auto value = environment_variable(name)) secrets.push_back(*value);
    bool on = init_client(ClientOptions{.dsn = settings.sentry_dsn,
                                        .release = release,
                                        .environment = "production",
                                        .server_name = host,
                                        .traces_sample_rate = 1.0,
                                        .profiles_sample_rate = 1.0,
                                        .continuous_profiling_auto_start = true,
                                        .send_default_pii = false,
                                        .capture_log_records = true,
                                        .component_hooks = true,
                                        .tags = {{"component", component}, {"host", host}},
                                        .secrets = std::move(secrets)});
    if (!on) return;
    logger().info("Sentry initialized: component=" + component + " host=" + host + " release=" + release);
}

bool is_initialized() { return g_client != nullptr; }

const std::string& component() { return g_component; }

void attach_executor(asio::any_io_executor executor) {
    // Copied here because the next line may move the parameter into the transport.
    g_executor = executor;
    if (g_client) g_client->transport.attach(std::move(executor));
}

asio::awaitable<bool> flush(std::chrono::milliseconds timeout) {
    // Without a client nothing is waiting, which counts as delivered.
    if (!g_client) co_return true;
    co_return co_await g_client->transport.flush(timeout);
}

platform::sentry::TransportStats delivery_stats() {
    return g_client ? g_client->transport.stats() : platform::sentry::TransportStats{};
}

// The log handler goes first, since a record arriving after the client is gone would reach it
// through a dangling reference. A transaction still open at this point finds no client when it
// finishes and sends nothing. Clearing every global allows a fresh initialisation afterwards.
void shutdown() {
    if (g_client && g_client->log_capture) platform::log::get_logger("").remove_handler(g_client->log_capture);
    g_client.reset();
    g_executor.reset();
    g_current_tx.reset();
    g_current_span_id.clear();
    g_component.clear();
}

}  // namespace shared::sentry
