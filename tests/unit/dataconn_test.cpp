// Data connections without a network: port choice over the tables, the
// rotation between entries, and the EPRT argument forms.
#include "transfer/dataconn.h"
#include "config/settings.h"
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

kv_port_table table(const std::vector<kv_port_range> &ranges)
{
    kv_port_table t;
    load_port_table(t, ranges);
    return t;
}

TEST(PortTable, RangesAreHonouredAndHighIsNeverDrawn)
{
    kv_port_table t = table({{5000, 5010}});
    std::set<long> seen;
    for (int i = 0; i < 2000; ++i) {
        long p = port_pick(t);
        port_advance(t);
        ASSERT_GE(p, 5000);
        ASSERT_LE(p, 5009);
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 10u); // every port below high turns up
}

TEST(PortTable, PicksMoveOnAfterAQuarterOfTheRange)
{
    // 100 ports wide: 26 picks stay (picks <= width/4), then the next entry
    kv_port_table t = table({{6000, 6100}, {7000, 0}, {8000, 8001}});
    std::map<int, int> per_entry;
    std::vector<int> order;
    for (int i = 0; i < 30; ++i) {
        long p = port_pick(t);
        port_advance(t);
        int entry = p >= 8000 ? 2 : p >= 7000 ? 1 : 0;
        if (order.empty() || order.back() != entry) order.push_back(entry);
        ++per_entry[entry];
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 0}), order);
    EXPECT_EQ(per_entry[1], 1); // a single port is used once, then the next entry
    EXPECT_EQ(per_entry[2], 1); // one port wide: a quarter of it is 0 picks
}

TEST(PortTable, NoTableMeansAnyPortAndEntriesStopAtTheFirstEmpty)
{
    kv_port_table none = table({});
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(port_pick(none), 0);
    kv_port_table t = table({{9000, 9000}, {0, 0}, {9100, 9100}});
    EXPECT_EQ(t.count, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(port_pick(t), 9000);
        port_advance(t);
    }
}

TEST(Eprt, ArgumentForms)
{
    struct {
        const char *arg;
        bool ipv6, all;
        int code;
        const char *reply;
        int protocol;
        long port;
    } cases[] = {
        {"|1|127.0.0.1|5000|", false, false, 0, "", 1, 5000},
        {"!1!10.1.2.3!21!", false, false, 0, "", 1, 21},
        {"|2|::1|6000|", true, false, 0, "", 2, 6000},
        {"|2|::1|6000|", false, false, 522, "Network protocol 2 not supported, use (1)", 0, 0},
        {"|3|x|1|", true, false, 522, "Network protocol 3 not supported, use (1,2)", 0, 0},
        {"|3|x|1|", false, false, 522, "Network protocol 3 not supported, use (1)", 0, 0},
        {"|12|1.2.3.4|5|", false, false, 500, "Command not understood: Malformed proto", 0, 0},
        {"|x|1.2.3.4|5|", false, false, 500, "Command not understood: Malformed proto", 0, 0},
        {"|1|999.1.1.1|5|", false, false, 500, "Command not understood: Malformed address", 0, 0},
        {"|2|1.2.3.4|5|", true, false, 500, "Command not understood: Malformed address", 0, 0},
        {"|1|1.2.3.4|", false, false, 500, "Command not understood: Malformed input", 0, 0},
        {"|1|1.2.3.4|70000|", false, false, 500, "Command not understood: Malformed input", 0, 0},
        {"|1|1.2.3.4|5x|", false, false, 500, "Command not understood: Malformed input", 0, 0},
        {" 1 1.2.3.4 5 ", false, false, 500, "Command not understood: Malformed input", 0, 0},
        {"|1|127.0.0.1|5000|", false, true, 500, "EPSV ALL is set, please use EPSV", 0, 0},
        {"garbage", false, true, 500, "EPSV ALL is set, please use EPSV", 0, 0},
    };
    for (const auto &c : cases) {
        kv_eprt_parse p = parse_eprt(c.arg, c.ipv6, c.all);
        EXPECT_EQ(p.code, c.code) << c.arg;
        if (c.code) {
            EXPECT_EQ(p.reply, c.reply) << c.arg;
        } else {
            EXPECT_EQ(p.protocol, c.protocol) << c.arg;
            EXPECT_EQ(p.port, c.port) << c.arg;
        }
    }
}

} // namespace

// The system's reserved-port list as the kernel prints it; anything that
// does not read as that list (or was cut short) gives no list at all, so
// the kernel's own pick is used.
TEST(ReservedPorts, ListForms)
{
    using ranges = std::vector<std::pair<long, long>>;
    struct row {
        const char *text;
        bool cut;
        bool ok;
        ranges want;
    };
    const row rows[] = {
        {"\n", false, true, {}},
        {"", false, true, {}},
        {"48270-48279\n", false, true, {{48270, 48279}}},
        {"8080,9000-9010,30000\n", false, true, {{8080, 8080}, {9000, 9010}, {30000, 30000}}},
        {"8080,9000-9010,30000\n", true, false, {}},
        {"8080,x\n", false, false, {}},
        {"9000-\n", false, false, {}},
    };
    for (const row &r : rows) {
        ranges got{{1, 1}};
        EXPECT_EQ(parse_reserved_ports(r.text, r.cut, got), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(got, r.want) << r.text;
        }
    }
}
