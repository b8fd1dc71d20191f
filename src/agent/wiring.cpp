#include "agent/wiring.hpp"

#include "durivadu/coding_session.hpp"
#include "durivadu/planning_session.hpp"
#include "durivadu/refactoring_session.hpp"
#include "durivadu/reporter.hpp"
#include "shared/version.hpp"

namespace agent {

WorkRunners production_runners() {
    WorkRunners runners;
    runners.planning = [](TindlewharfAPI& api, durivadu::QueuedSession nq) {
        return durivadu::run_planning_session(api, std::move(nq));
    };
    runners.coding = [](TindlewharfAPI& api, durivadu::QueuedSession nq) {
        return durivadu::run_coding_session(api, std::move(nq));
    };
    runners.refactoring = [](TindlewharfAPI& api, durivadu::RefactoringRequest rf) {
        return durivadu::run_refactoring_session(api, std::move(rf));
    };
    runners.daily_reports = [](TindlewharfAPI& api) {
        const shared::Settings& settings = shared::get_settings();
        return durivadu::generate_daily_reports(
            api, durivadu::ReportModelAccess{settings.anthropic_api_key, settings.anthropic_base_url});
    };
    return runners;
}

std::unique_ptr<StatusChannel> make_status_channel(const shared::Settings&, const std::string&) {
    return std::make_unique<NoStatusChannel>();
}

std::unique_ptr<Monitoring> make_monitoring(const shared::Settings&) { return std::make_unique<NoMonitoring>(); }

durivadu::UpdaterOptions updater_options(const shared::Settings& settings, std::function<void()> end_process) {
    durivadu::UpdaterOptions options;
    options.github_api_url = settings.github_api_url;
    options.update_base_url = settings.update_base_url;
    options.update_public_key = settings.update_public_key;
    options.version_dirs = durivadu::default_version_dirs(std::string(shared::installed_data_dir()));
    options.end_process = std::move(end_process);
    return options;
}

}  // namespace agent
