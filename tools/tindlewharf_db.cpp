// tindlewharf-db: the platform database's command-line tool.
//   tindlewharf-db create-tables                              create what the database lacks
//   tindlewharf-db token-cost MODEL INPUT_TOKENS OUTPUT_TOKENS   print the cost in US dollars
// The database comes from the `database_url` setting (environment or `.env`). Failures print one line on
// stderr that never holds the URL's password.
#include "platform/sql/dsn.hpp"
#include "shared/config.hpp"
#include "shared/db/database.hpp"
#include "shared/token_costs.hpp"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int EXIT_USAGE = 2;

void usage() {
    std::cerr << "usage: tindlewharf-db create-tables\n"
                 "       tindlewharf-db token-cost MODEL INPUT_TOKENS OUTPUT_TOKENS\n";
}

std::optional<std::int64_t> token_count(std::string_view s) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

int create_tables() {
    const auto& url = shared::get_settings().database_url;
    try {
        auto created = shared::db::create_tables();
        std::cout << "created " << created.enums.size() << " enum types, " << created.sequences.size() << " sequences, "
                  << created.tables.size() << " tables, " << created.indexes.size() << " indexes\n";
        return 0;
    } catch (const std::exception& e) {
        std::string text = platform::sql::scrub(e.what(), url);
        // One line, whatever the driver wrote.
        for (auto& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::cerr << "tindlewharf-db: create-tables failed: " << text << "\n";
        return 1;
    }
}

int token_cost(std::string_view model, std::string_view input, std::string_view output) {
    auto in = token_count(input), out = token_count(output);
    if (!in || !out) {
        usage();
        return EXIT_USAGE;
    }
    std::cout << shared::format_cost(shared::calculate_cost(*in, *out, model)) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "create-tables") return create_tables();
    if (argc == 5 && std::string_view(argv[1]) == "token-cost") return token_cost(argv[2], argv[3], argv[4]);
    usage();
    return EXIT_USAGE;
}
