// The two work records on their own: any JSON value given to each record reader.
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
    } catch (const durivadu::RecordError&) {
    }
    try {
        auto r = durivadu::RefactoringRequest::from_json(*record);
        if (r.freelancer_project_id && *r.freelancer_project_id == 0) __builtin_trap();
    } catch (const durivadu::RecordError&) {
    }
    return 0;
}
