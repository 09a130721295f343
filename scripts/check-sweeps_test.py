#!/usr/bin/env python3
"""scripts/check-sweeps on small planted trees: a family that is swept or declared passes; one that
is neither, an operation a naming rule selects but no sweep registers, and a stale pending line
fail. Run by CTest (check_sweeps_test)."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-sweeps")

CMAKE = "zelnor_database_family(shop/orders DEPS shop/items)\n"

HEADER = """
    // Orders.
    //
    // Lock order: the order row, then its lines.
    // sweep text: none, no caller text is stored
    // sweep lockorder: none, every write is one statement
    #pragma once
    struct OrderFilter {
      std::string owner;
      int limit = 20;
      std::string cursor;
    };
    Result<std::vector<Order>> GetOrders(const Session& s, const Context& ctx,
                                         std::span<const std::string> order_ids);
    Result<std::vector<Line>> GetLines(const Session& s, const Context& ctx,
                                       const std::vector<std::string>& orderIDs);
    Result<Page> ListOrders(const Session& s, const Context& ctx, const OrderFilter& filter);
    Status PlaceOrder(const Session& s, const Context& ctx, const std::string& request_id);
    Result<std::vector<Order>> ClaimDueOrders(const Session& s, const Context& ctx, int limit);
    Status Rename(const Session& s, const Context& ctx, const std::string& name);
    """

SWEPT = """
    TEST_F(OrdersTest, AtomicitySweep) { rows = {{.operation = "PlaceOrder"}}; }
    TEST_F(OrdersTest, IdListSweep) {
      rows = {{.operation = "GetOrders"}, {.operation = "GetLines"}};
    }
    TEST_F(OrdersTest, PagingSweep) { rows = {{.operation = "ListOrders"}}; }
    TEST_F(OrdersTest, PlanSweep) {
      rows = {{.operation = "ListOrders"}, {.operation = "ClaimDueOrders"}};
    }
    TEST_F(OrdersTest, ReplaySweep) { rows = {{.operation = "PlaceOrder"}}; }
    """


def run(files, *args):
    with tempfile.TemporaryDirectory() as root:
        base = {"src/zelnor/database/CMakeLists.txt": CMAKE}
        base.update(files)
        for path, text in base.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(textwrap.dedent(text))
        for w in ("catalog", "execution", "runs", "nativeruns", "store", "freequeue"):
            os.makedirs(os.path.join(root, "src/zelnor/workflow", w), exist_ok=True)
        pending = "".join("%s workflow/%s\n" % (k, w)
                          for w in ("catalog", "execution", "runs", "nativeruns", "store", "freequeue")
                          for k in ("atomicity", "text", "lockorder", "lockorder-doc"))
        path = os.path.join(root, "tests/sweeps-pending.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(pending + files.get("pending", ""))
        done = subprocess.run([sys.executable, SCRIPT, "--root", root, *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stdout


class CheckSweepsTest(unittest.TestCase):
    def test_a_swept_family_passes(self):
        code, out = run({"src/zelnor/database/shop/orders/orders.h": HEADER,
                         "src/zelnor/database/shop/orders/sweeps_test.cpp": SWEPT})
        self.assertEqual(code, 0, out)

    def test_each_gap_is_found(self):
        cases = [
            # no atomicity sweep, no declaration
            (SWEPT.replace("AtomicitySweep", "Atomicity"), "shop/orders: not in the atomicity sweep"),
            # the id-list reader left out
            (SWEPT.replace('{.operation = "GetOrders"}, ', ""), "shop/orders GetOrders: not in the idlist"),
            # the reader of a camel-case id list left out
            (SWEPT.replace(', {.operation = "GetLines"}', ""), "shop/orders GetLines: not in the idlist"),
            # a paged listing (its filter struct's cursor) left out
            (SWEPT.replace('PagingSweep) { rows = {{.operation = "ListOrders"}}; }', "PagingSweep) {}"),
             "shop/orders ListOrders: not in the paging"),
            # the claim left out of the plan sweep
            (SWEPT.replace(', {.operation = "ClaimDueOrders"}', ""),
             "shop/orders ClaimDueOrders: not in the plan"),
            # the request-id writer left out of the replay sweep
            (SWEPT.replace('ReplaySweep) { rows = {{.operation = "PlaceOrder"}}; }', "ReplaySweep) {}"),
             "shop/orders PlaceOrder: not in the replay"),
        ]
        for swept, finding in cases:
            with self.subTest(finding=finding):
                code, out = run({"src/zelnor/database/shop/orders/orders.h": HEADER,
                                 "src/zelnor/database/shop/orders/sweeps_test.cpp": swept})
                self.assertEqual(code, 1, out)
                self.assertIn(finding, out)

    def test_declarations_and_pending_lines(self):
        header = HEADER.replace("// Lock order: the order row, then its lines.\n", "")
        header += "// sweep replay: exempt PlaceOrder, a request id names the order; no replay\n"
        swept = SWEPT.replace('ReplaySweep) { rows = {{.operation = "PlaceOrder"}}; }', "ReplaySweep) {}")
        # The lock-order paragraph missing is a finding; pending, it is not.
        code, out = run({"src/zelnor/database/shop/orders/orders.h": header,
                         "src/zelnor/database/shop/orders/sweeps_test.cpp": swept})
        self.assertEqual(code, 1, out)
        self.assertIn("no `// Lock order:` paragraph", out)
        code, out = run({"src/zelnor/database/shop/orders/orders.h": header,
                         "src/zelnor/database/shop/orders/sweeps_test.cpp": swept,
                         "pending": "lockorder-doc shop/orders\n"})
        self.assertEqual(code, 0, out)
        # A pending line that is met is stale.
        code, out = run({"src/zelnor/database/shop/orders/orders.h": HEADER,
                         "src/zelnor/database/shop/orders/sweeps_test.cpp": SWEPT,
                         "pending": "idlist shop/orders GetOrders\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("`idlist shop/orders GetOrders` is met or names nothing", out)

    def test_a_new_family_fails(self):
        code, out = run({"src/zelnor/database/CMakeLists.txt": CMAKE + "zelnor_database_family(shop/carts)\n",
                         "src/zelnor/database/shop/orders/orders.h": HEADER,
                         "src/zelnor/database/shop/orders/sweeps_test.cpp": SWEPT,
                         "src/zelnor/database/shop/carts/carts.h": "Status AddToCart(int n);\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("shop/carts: not in the atomicity sweep", out)


if __name__ == "__main__":
    unittest.main()
