// A workspace that cannot take a file: a file-size limit (`ulimit -f`, which needs no root) stands in for a full
// disk. write_file must answer the model with the failure and leave the agent running; a small write next to it
// still works, and a command that fills the disk reports it too.
#include "durivadu/tools.hpp"
#include "support/session_harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;

// Lowers the soft file-size limit for its lifetime. SIGXFSZ is ignored meanwhile, so that the agent's own writes
// fail with EFBIG instead of ending this process (a child's writes still get the signal, as a child's should).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST(DiskFull, WriteFileAndCommandsReportTheFullDiskAndNothingCrashes) {
    test_support::SessionHarness h;
    fs::create_directories(h.workspace + "/proj");
    const std::string big_path = h.workspace + "/proj/big.bin";
    const std::string small_path = h.workspace + "/proj/small.txt";
    std::string write_big, write_small, fill_by_command, read_back;
    h.run([&]() -> boost::asio::awaitable<void> {
        FileSizeLimit limit(256 * 1024);
        nlohmann::json big{{"path", big_path}, {"content", std::string(1024 * 1024, 'x')}};
        write_big = co_await durivadu::execute_tool(h.context, "write_file", big);
        nlohmann::json small{{"path", small_path}, {"content", "still fine\n"}};
        write_small = co_await durivadu::execute_tool(h.context, "write_file", small);
        nlohmann::json fill{
            {"command", "head -c 1048576 /dev/zero > '" + h.workspace + "/proj/fill.bin'; echo exit=$?"}};
        fill_by_command = co_await durivadu::execute_tool(h.context, "run_command", fill);
        nlohmann::json read{{"path", small_path}};
        read_back = co_await durivadu::execute_tool(h.context, "read_file", read);
    });
    std::cout << "[disk full] write_file 1 MiB under a 256 KiB limit: " << write_big.substr(0, 200)
              << "\n[disk full] command filling the disk: " << fill_by_command.substr(0, 200) << "\n";
    EXPECT_EQ(write_big.rfind("ERROR: ", 0), 0u) << write_big;
    EXPECT_TRUE(write_big.find("File too large") != std::string::npos ||
                write_big.find("File size limit exceeded") != std::string::npos)
        << write_big;
    EXPECT_EQ(write_small, "");
    EXPECT_EQ(read_back, "still fine\n");
    EXPECT_EQ(fill_by_command.find("exit=0"), std::string::npos) << fill_by_command;
    // Nothing half-written stands in for the file the model asked for.
    EXPECT_FALSE(fs::exists(big_path) && fs::file_size(big_path) == 1024 * 1024);
}

}  // namespace
