#include "shared/sentry.hpp"

namespace shared::sentry {

struct Span::Impl {};

Span::Span() = default;
Span::Span(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Span::~Span() = default;
Span::Span(Span&&) noexcept = default;
Span& Span::operator=(Span&&) noexcept = default;

void Span::set_data(std::string, nlohmann::ordered_json) {}
void Span::set_tag(std::string, std::string) {}
void Span::set_status(std::string) {}
void Span::finish() {}
bool Span::recording() const { return impl_ != nullptr; }

Span start_span(std::string, std::string) { return Span(); }

}  // namespace shared::sentry
