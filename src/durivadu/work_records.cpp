/*
 * Turns the JSON of a poll answer into typed records and checks its shape on the way. The two
 * from_json functions first make sure they hold an object, then read field by field through shared
 * helpers, so the first bad field ends the parse with a RecordError and no half-filled record gets
 * out. The functions after them work on the answer itself: one tells whether a record is there to
 * parse, the others take out a list and the text in its entries. Nothing here keeps state between
 * calls.
 */
#include "durivadu/work_records.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace durivadu {

namespace {

using nlohmann::json;

// The find calls that follow report a key as absent when the value is not an object, so without
// this check an array or a string would be blamed on a missing field.
const json& object_of(const json& j, const char* record) {
    if (!j.is_object()) throw RecordError(std::string(record) + " record is not a JSON object");
    return j;
}

// Absent and null give the same error, a wrong type another. An empty string passes, so a caller
// that needs content must check for it.
std::string required_text(const json& j, const char* record, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) throw RecordError(std::string(record) + " record has no '" + key + "'");
    if (!it->is_string()) throw RecordError(std::string(record) + " record field '" + key + "' is not text");
    return it->get<std::string>();
}

std::optional<std::string> optional_text(const json& j, const char* record, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw RecordError(std::string(record) + " record field '" + key + "' is not text");
    return it->get<std::string>();
}

std::optional<std::int64_t> optional_marketplace_id(const json& j, const char* record) {
    auto it = j.find("freelancer_project_id");
    if (it == j.end() || it->is_null()) return std::nullopt;
    const auto not_an_integer = [record] {
        return RecordError(std::string(record) + " record field 'freelancer_project_id' is not an integer");
    };
    // The bounds of int64 as doubles: -2^63 is exact, and 2^63 is the first value past the top.
    constexpr double LOWEST = -9223372036854775808.0;
    constexpr double PAST_HIGHEST = 9223372036854775808.0;
    std::int64_t id;
    // The unsigned test must come first, because is_number_integer is true for unsigned values
    // too. Read as signed, 9223372036854775808 would wrap to a negative id instead of being
    // refused.
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw not_an_integer();
        id = static_cast<std::int64_t>(value);
    } else if (it->is_number_integer()) {
        id = it->get<std::int64_t>();
    } else if (it->is_number_float()) {
        // Converting a double outside the range of int64 is undefined, so the range is checked first.
        double value = it->get<double>();
        // The range test is written in the negative so that NaN, which fails every comparison, is
        // refused as well. 42.0 passes and becomes 42, while 42.5 differs from its truncated value
        // 42 and is refused.
        if (!(value >= LOWEST && value < PAST_HIGHEST) || value != std::trunc(value)) throw not_an_integer();
        id = static_cast<std::int64_t>(value);
    } else {
        throw not_an_integer();
    }
    // Tested after the conversion, so 0 and 0.0 both count as absent.
    if (id == 0) return std::nullopt;
    return id;
}

}  // namespace

QueuedSession QueuedSession::from_json(const json& j) {
    const char* r = "next_queued";
    object_of(j, r);
    QueuedSession q;
    q.title = required_text(j, r, "title");
    q.session_id = required_text(j, r, "session_id");
    q.project_id = required_text(j, r, "project_id");
    q.description = optional_text(j, r, "description");
    q.project_md = optional_text(j, r, "project_md");
    q.delivery_plan = optional_text(j, r, "delivery_plan");
    q.owner_answers = optional_text(j, r, "owner_answers");
    q.questionnaire = optional_text(j, r, "questionnaire");
    q.project_type = optional_text(j, r, "project_type");
    q.dev_plan = optional_text(j, r, "dev_plan");
    q.github_repo_url = optional_text(j, r, "github_repo_url");
    q.freelancer_project_id = optional_marketplace_id(j, r);
    if (auto it = j.find("dev_plan_approved"); it != j.end() && !it->is_null()) {
        // Text such as "true" or the number 1 is an error, so approval comes only from a JSON
        // boolean.
        if (!it->is_boolean()) throw RecordError("next_queued record field 'dev_plan_approved' is not a boolean");
        q.dev_plan_approved = it->get<bool>();
    }
    return q;
}

RefactoringRequest RefactoringRequest::from_json(const json& j) {
    const char* r = "refactoring";
    object_of(j, r);
    RefactoringRequest rf;
    rf.title = required_text(j, r, "title");
    rf.instruction = required_text(j, r, "instruction");
    rf.instruction_id = required_text(j, r, "instruction_id");
    rf.project_id = required_text(j, r, "project_id");
    rf.freelancer_project_id = optional_marketplace_id(j, r);
    rf.github_repo_url = optional_text(j, r, "github_repo_url");
    return rf;
}

bool names_work(const json& answer, const char* key) {
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) return false;
    // Only an empty object is ruled out here. A value of another type, such as a string or a list,
    // still counts as work, and from_json then rejects it with an error instead of it being passed
    // over silently.
    if (it->is_object() && it->empty()) return false;
    return true;
}

// The returned reference points into `answer`, which must outlive its use. Null is an error here,
// unlike in an optional field; an empty list is fine.
const json& poll_list(const json& answer, const char* key) {
    auto it = answer.find(key);
    if (it == answer.end()) throw RecordError(std::string("poll answer has no '") + key + "'");
    if (!it->is_array()) throw RecordError(std::string("poll answer field '") + key + "' is not a list");
    return *it;
}

std::string poll_entry_text(const json& entry, const char* list, const char* key) {
    if (!entry.is_object()) throw RecordError(std::string("an entry of '") + list + "' is not an object");
    auto it = entry.find(key);
    // A missing key, null and a value of another type share one message.
    if (it == entry.end() || !it->is_string())
        throw RecordError(std::string("an entry of '") + list + "' has no text '" + key + "'");
    return it->get<std::string>();
}

std::string resume_session_id(const json& entry) {
    if (!entry.is_string()) throw RecordError("an entry of 'sessions_to_resume' is not a session id");
    return entry.get<std::string>();
}

}  // namespace durivadu
