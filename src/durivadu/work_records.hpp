// The poll answer's two work records and its lists, parsed from JSON. Required fields must be present as text; an
// optional text field may be absent or null; a field of the wrong type is an error. Parsing failures throw
// `RecordError` naming the record and field, so a malformed poll answer fails only its own poll cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace durivadu {

class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A queued development session with its project's brief (`next_queued`).
struct QueuedSession {
    std::string session_id;
    std::string project_id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> project_md;
    std::optional<std::string> delivery_plan;
    std::optional<std::string> owner_answers;
    std::optional<std::string> questionnaire;
    std::optional<std::string> project_type;
    std::optional<std::string> dev_plan;
    bool dev_plan_approved = false;  // absent or null counts as false
    std::optional<std::string> github_repo_url;
    std::optional<std::int64_t> freelancer_project_id;  // null or 0 counts as absent

    static QueuedSession from_json(const nlohmann::json& j);
};

// An operator's refactoring request (`refactoring`).
struct RefactoringRequest {
    std::string instruction_id;
    std::string instruction;
    std::string project_id;
    std::string title;
    std::optional<std::int64_t> freelancer_project_id;  // null or 0 counts as absent
    std::optional<std::string> github_repo_url;

    static RefactoringRequest from_json(const nlohmann::json& j);
};

// True when a poll answer's record is present and names work: not null and not an empty object.
bool names_work(const nlohmann::json& answer, const char* key);

// The poll answer's lists (`sessions_to_resume`, `overtime_sessions`, `needs_session`): the list itself, and
// the parts of one entry. Each throws RecordError for what is missing or of the wrong type. The poll loop
// reads an entry only when it comes to act on it, so a bad entry fails its cycle after the good ones before
// it were handled.
const nlohmann::json& poll_list(const nlohmann::json& answer, const char* key);
// The text `key` of an entry of `list` (an object).
std::string poll_entry_text(const nlohmann::json& entry, const char* list, const char* key);
// An entry of `sessions_to_resume`: a session id as text.
std::string resume_session_id(const nlohmann::json& entry);

}  // namespace durivadu
