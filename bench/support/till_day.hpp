#pragma once
// A till day against a running server over keep-alive HTTP: one business
// with 3 outlets, 300 items, 60 tables and 40 staff, kitchen printers that
// are TCP listeners on 127.0.0.1, and tills that each run the real service
// flow (login, order, printed kitchen rounds, a quantity change, a cancel,
// the bill, its payment and settlement, now and then a credit note), step
// after step, while a manager polls the dashboard and the floor.
//
// The flow is a table of steps; a till runs them in order and starts a new
// flow (a new PIN login) after the last one or after a step fails.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/pool.hpp"

namespace plivon::bench {

// A kitchen printer: accepts connections on 127.0.0.1 and reads each until
// the sender closes it. Counts tickets and bytes.
class LoopbackPrinter {
public:
    LoopbackPrinter();
    ~LoopbackPrinter();
    LoopbackPrinter(const LoopbackPrinter&) = delete;
    LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

    std::uint16_t port() const { return port_; }
    std::int64_t tickets() const { return tickets_.load(); }
    std::int64_t bytes() const { return bytes_.load(); }

private:
    void serve();

    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::int64_t> tickets_{0};
    std::atomic<std::int64_t> bytes_{0};
    std::thread thread_;
};

inline constexpr int kOutlets = 3;
inline constexpr int kItems = 300;
inline constexpr int kTables = 60;  // 20 per outlet
inline constexpr int kStaff = 40;   // the manager and 39 tills' staff
inline constexpr std::string_view kBusinessId = "biz-day";
inline constexpr std::string_view kPin = "2468";

// One loopback kitchen printer for each outlet of the venue.
class OutletPrinters {
public:
    // Their ports, in outlet order, for seed_venue.
    std::vector<std::uint16_t> ports() const;
    // The tickets all of them received.
    std::int64_t tickets() const;

private:
    LoopbackPrinter printers_[kOutlets];
};

struct Staff {
    std::string code;
    std::string outlet_id;
};

struct Venue {
    std::vector<std::string> outlet_ids;
    // Tables of outlet i: tables[i].
    std::vector<std::vector<std::string>> tables;
    // Staff who take orders at outlet i: staff[i].
    std::vector<std::vector<Staff>> staff;
    Staff manager;
};

// Writes the business, its outlets (each with a kitchen printer at the port
// given for it), items, tables, roles and staff straight into the database.
// One bcrypt hash serves every PIN.
Venue seed_venue(db::DbPool& pool, const std::vector<std::uint16_t>& printer_ports);

// What a till was told by the server that it must keep: the crash check
// looks for each of these after the restarts.
struct Acknowledged {
    struct Order {
        std::string id;
        std::string number;
        std::string outlet_id;
    };
    std::vector<Order> orders;
    std::vector<std::string> lines;                           // created lines
    std::vector<std::pair<std::string, double>> quantities;  // line, quantity changed to
    std::vector<std::string> cancelled;                       // cancelled lines
    std::vector<std::string> printed;                         // lines a KOT print reported sent
    struct Bill {
        std::string id;
        std::string number;
        std::string outlet_id;
        double total = 0;
    };
    std::vector<Bill> bills;
    std::vector<std::string> payments;      // payments taken one at a time
    std::vector<std::string> settled;       // bills answered as paid
    std::vector<Bill> credit_notes;         // id, number, outlet, total
};

struct StepFigures {
    std::vector<double> ms;                      // each 2xx answer
    std::map<unsigned, std::int64_t> failures;  // by status; 0: no answer
    std::string failure_body;                    // one of them, for the message
};

struct TillDayOptions {
    std::uint16_t port = 0;
    int tills = 16;
    std::chrono::milliseconds duration{10'000};
    std::uint32_t seed = 1;
    // A PIN login opens every flow (the real flow); off: once per till, the
    // token then kept, to see the rest of the flow without bcrypt's load
    // (the tills sign in before the day's clock starts).
    bool login_every_flow = true;
    // Keep acknowledged writes (for the crash check).
    bool keep_acknowledged = false;
    // Poll the dashboard and the floor list as a manager, and probe /health.
    bool manager = true;
    std::chrono::milliseconds manager_gap{200};
    // Appended to the manager's dashboard query ("&start_date=...&end_date=..."
    // for a range); empty: the dashboard over all time.
    std::string dashboard_range;
    std::chrono::milliseconds health_gap{5};
    // Open loop: each till starts one step every step_gap, whatever the
    // answers' times (a busy evening rather than a saturation test); the
    // tills start spread over the first gap. Zero: each step right after the
    // last (closed loop).
    std::chrono::milliseconds step_gap{0};
    // Set from outside to end the day early.
    const std::atomic<bool>* stop = nullptr;
};

struct TillDayResult {
    std::vector<std::string> step_names;  // in flow order, then the manager's
    std::map<std::string, StepFigures> steps;
    std::int64_t flows = 0;  // completed without a failed step
    double seconds = 0;
    std::vector<double> health_ms;
    std::int64_t health_failures = 0;
    Acknowledged acknowledged;
};

TillDayResult run_till_day(const Venue& venue, const TillDayOptions& options);

// The same rows a flow writes, straight into SQLite on one connection, one
// immediate transaction per step: flows per second.
double raw_flows_per_second(db::DbPool& pool, const Venue& venue, std::chrono::milliseconds duration);

// The 1-minute load average of this machine, or -1.
double load_average();

// One tier of a benchmark that sets its load beside a till day: `tills`
// tills seeded by their number, each signed in once, for `duration`.
TillDayOptions tier_day(std::uint16_t port, int tills, std::chrono::milliseconds duration);

// The answer times of the tills' own steps: not the PIN logins (bcrypt) nor
// the manager's polls.
std::vector<double> till_step_times(const TillDayResult& r);

// "1,16,64" as the numbers of tills of each tier.
std::vector<int> parse_tiers(std::string_view text);

}  // namespace plivon::bench
