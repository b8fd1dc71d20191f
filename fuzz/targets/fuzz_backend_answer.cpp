// Any answer of the projects backend, as the poll loop and the sessions read it.
#include "durivadu/api_client.hpp"
#include "durivadu/work_records.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto answer = durivadu::parse_answer_body(body);
    if (!answer || !answer->is_object()) return 0;
    try {
        if (durivadu::names_work(*answer, "next_queued")) durivadu::QueuedSession::from_json((*answer)["next_queued"]);
    } catch (const durivadu::RecordError&) {}
    try {
        if (durivadu::names_work(*answer, "refactoring"))
            durivadu::RefactoringRequest::from_json((*answer)["refactoring"]);
    } catch (const durivadu::RecordError&) {}
    // get_config hands back the "value" member as it is.
    auto value = answer->find("value");
    if (value != answer->end()) durivadu::json copy = *value;
    return 0;
}
