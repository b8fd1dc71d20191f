// The work records on their own: any JSON value given to each record reader, and read as a poll answer whose
// lists are walked entry by entry, as the poll loop reads them.
#include "durivadu/api_client.hpp"
#include "durivadu/work_records.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record = durivadu::parse_answer_body(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    try {
        auto q = durivadu::QueuedSession::from_json(*record);
        if (q.freelancer_project_id && *q.freelancer_project_id == 0) __builtin_trap();  // 0 reads as absent
    } catch (const durivadu::RecordError&) {}
    try {
        auto r = durivadu::RefactoringRequest::from_json(*record);
        if (r.freelancer_project_id && *r.freelancer_project_id == 0) __builtin_trap();
    } catch (const durivadu::RecordError&) {}
    if (!record->is_object()) return 0;
    for (const char* list : {"sessions_to_resume", "overtime_sessions", "needs_session"}) {
        try {
            for (const auto& entry : durivadu::poll_list(*record, list)) {
                try {
                    if (list[0] == 's') {
                        if (durivadu::resume_session_id(entry) != entry.get<std::string>()) __builtin_trap();
                    } else {
                        durivadu::poll_entry_text(entry, list, list[0] == 'o' ? "session_id" : "project_id");
                        if (list[0] == 'n') durivadu::poll_entry_text(entry, list, "title");
                    }
                } catch (const durivadu::RecordError&) {}
            }
        } catch (const durivadu::RecordError&) {}
    }
    return 0;
}
