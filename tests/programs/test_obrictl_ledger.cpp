// obrictl's account, transfer and read commands, run as the real binary against a real obridbd on loopback, and
// their usage errors against a closed port (exit 2 there proves nothing tried to connect). The registries and
// some accounts are set up through the client library in process, so each test starts one node only.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/kavrin_client.h"
#include "foundation/ledger_registry_records.h"
#include "obrictl_test_support.h"

namespace {

using ctltest::Client;
using ctltest::contains;
using ctltest::create_account;
using ctltest::register_currency;
using ctltest::register_ledger;
using ctltest::RunResult;
using ctltest::TestNode;

// Drives the command-line tool as a child program and compares its exit code, stdout and stderr
// with what the client library reads from the same node. Three tests build up state on one node
// each, so their steps depend on earlier ones: balances, open reservations and transaction ids
// made near the top are counted or looked up further down. Text printed by one command is often
// cut out with word_after or words_from and fed to the next, which proves that the printed ids and
// hints work. The last test is a table of independent command lines run against a port where
// nothing listens. Exit codes separate the cases: 1 for a refusal found at run time, 2 for bad
// arguments or amounts, 3 when no server status was obtained.
constexpr uint32_t SCALED_LEDGER = 2;  // currency 200 (create-account's default for ledger 2), scale 2
constexpr uint32_t SCALED_CURRENCY = 200;
constexpr uint32_t OTHER_LEDGER = 1;   // currency 100, unregistered
constexpr uint32_t TIERED_LEDGER = 3;  // position-settlement, currency 300
constexpr uint32_t TIERED_CURRENCY = 300;
constexpr uint32_t MIXED_LEDGER = 4;  // unregistered, accounts in currencies 400 and 401
// One character over the longest transaction id. TXN_36 is the longest accepted, so the pair pins
// the limit from both sides: 37 must end with exit 2, while 36 gets as far as the connection in
// the closed-port table and is posted on a live node.
const std::string TXN_37(37, 'x');
const std::string TXN_36(36, 'x');

// The account row of (ledger, id), read back through the library.
std::optional<KavrinAccountRecord> find_account(KavrinClientHandle* h, KavrinU128 id, uint32_t ledger) {
  // Reads the listing in pages of 256 rows and compares each row until one matches. A failed
  // listing, an empty page and a missing account all come back as nullopt. Currency is not
  // compared, so if an id existed in two currencies of one ledger, the first row listed would be
  // returned.
  std::vector<KavrinAccountRecord> page(256);
  uint32_t total = 0, count = 0;
  // The step is the count the last call wrote, not 256, so a page shorter than requested skips no
  // rows. The bound of 100000 ends the scan even if the reported total keeps growing.
  for (uint32_t offset = 0; offset < 100000; offset += count) {
    if (kavrin_list_accounts(h, offset, 256, &total, page.data(), &count) != 0 || count == 0) break;
    for (uint32_t i = 0; i < count; i++) {
      // ledger_currency packs two 32-bit numbers: the ledger in the low half, which the cast
      // keeps, and the currency in the high half, which callers read with a shift by 32.
      if (page[i].account_id.high == id.high && page[i].account_id.low == id.low &&
          uint32_t(page[i].ledger_currency) == ledger)
        return page[i];
    }
    // Stops once the rows seen reach the reported total, which saves a further call that would
    // return an empty page. With total 300, the first page gives 0 + 256 and goes on, the second
    // gives 256 + 44 and stops.
    if (offset + count >= total) break;
  }
  return std::nullopt;
}

KavrinBalance balance_of(KavrinClientHandle* h, uint64_t id, uint32_t ledger, uint32_t currency) {
  // Zeroed first so that a failed read gives the caller zeros instead of indeterminate values. The
  // failure is reported with EXPECT because a fatal ASSERT cannot be used in a function that
  // returns a value; the test therefore carries on with that zero balance.
  KavrinBalance b;
  memset(&b, 0, sizeof(b));
  EXPECT_EQ(kavrin_get_balance(h, &b, KavrinAccountKey{ledger, currency, kavrin_u128(0, id)}), 0)
      << kavrin_client_last_error(h);
  return b;
}

// The whitespace-delimited word that follows marker in text; empty when marker is absent.
std::string word_after(const std::string& text, const std::string& marker) {
  // Takes the first occurrence of the marker, so a marker that appears in several hints yields the
  // earliest one. Given "--txn SEED-1-7-123456 --currency 200" and the marker "--txn ", the result
  // is "SEED-1-7-123456". A marker that leaves out its trailing space would give an empty word, as
  // the search for the end would stop at once.
  size_t at = text.find(marker);
  if (at == std::string::npos) return std::string();
  at += marker.size();
  size_t end = text.find_first_of(" \n", at);
  // A word that runs to the end of the text has no delimiter after it; npos then makes substr take
  // the rest.
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The line of text holding marker, from the marker on, split into words; empty when absent.
std::vector<std::string> words_from(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  // The length is the distance to the newline less the marker. On a last line without a newline,
  // find returns npos and the subtraction still leaves a huge unsigned count, which substr cuts
  // down to the end of the text.
  std::istringstream line(text.substr(at + marker.size(), text.find('\n', at) - at - marker.size()));
  std::vector<std::string> words;
  for (std::string w; line >> w;)
    words.push_back(w);
  return words;
}

size_t count_of(const std::string& text, const std::string& needle) {
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

std::string describe(const RunResult& r) {
  // Joins exit code, stdout and stderr into one failure message, since a wrong exit code is
  // usually explained by what the tool printed.
  return "exit " + std::to_string(r.code) + "\nout:\n" + r.out + "\nerr:\n" + r.err;
}

TEST(ObrictlLedger, CreateAccountSeedAndTransfer) {
  TestNode node;
  ASSERT_TRUE(node.start());
  // Built from the node's port, so the node must have started first; the ASSERT above ends the
  // test otherwise. Being declared after the node, the client is also destroyed before it.
  Client client(node.port);
  KavrinClientHandle* h = client.get();
  // Scale 2 means two decimals, so the amounts typed on the command line are stored times 100:
  // 1234.56 becomes 123456 and 1.5 becomes 150. The balance checks below are in those stored
  // units.
  register_currency(h, SCALED_CURRENCY, 2);
  register_ledger(h, SCALED_LEDGER, SCALED_CURRENCY, false);

  // Defaults: debit-normal, currency ledger x 100, limits 0 and 10^15.
  RunResult r = node.ctl({"create-account", "--id", "7", "--ledger", "2"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  ✓ account 7 created (ledger 2)\n")) << r.out;
  EXPECT_EQ(r.err, "");
  std::optional<KavrinAccountRecord> row = find_account(h, kavrin_u128(0, 7), SCALED_LEDGER);
  ASSERT_TRUE(row.has_value());
  // No --currency was given, so 200 here comes from the default of ledger 2 times 100. The tool's
  // own success line does not show the currency, which is why the stored row is read.
  EXPECT_EQ(uint32_t(row->ledger_currency >> 32), SCALED_CURRENCY);
  // The flags sit in the upper bits of tier_flags, above the low 16. Bit value 1 is the
  // debit-normal default; the table below uses 2 for credit-normal and 4 for control.
  EXPECT_EQ(row->tier_flags >> 16, 1u);
  EXPECT_EQ(row->limit_low, 0);
  EXPECT_EQ(row->limit_high, 1000000000000000LL);

  // Control accounts (one per ledger), flag order, explicit limits.
  struct {
    // Appended in this order after --id and --ledger, and the order matters. "--flags 2 --control"
    // gives 2 | 4 = 6, while "--control --flags 2" gives plain 2, because --flags replaces what
    // came before it and --control adds its bit.
    std::vector<std::string> extra;
    uint64_t id;
    uint32_t ledger;
    uint32_t flags;
    // The expected limits show when a control account gets the widest range. Plain --control opens
    // both sides to plus and minus 9223372036854775807, but giving --limit-high 5 brings the lower
    // limit back to 0. In the row where a later --flags 2 removes the control bit, the ordinary 0
    // and 10^15 return as well.
    int64_t low, high;
  } accounts[] = {
      {{"--control"}, 1, 2, 4, -9223372036854775807LL, 9223372036854775807LL},
      {{"--control", "--limit-high", "5"}, 8, 5, 4, 0, 5},
      {{"--flags", "2", "--control"}, 10, 6, 6, -9223372036854775807LL, 9223372036854775807LL},
      {{"--control", "--flags", "2"}, 11, 2, 2, 0, 1000000000000000LL},
      {{"--credit-normal", "--limit-low", "-50", "--tier", "0"}, 12, 2, 2, -50, 1000000000000000LL},
  };
  // Accounts 1, 11 and 12 made here are used by the seed and transfer steps further down, so
  // changing their limits or ledger changes those results. The exit code is an ASSERT because the
  // row read next would not exist after a failure.
  for (const auto& a : accounts) {
    std::vector<std::string> args = {"create-account", "--id", std::to_string(a.id), "--ledger",
                                     std::to_string(a.ledger)};
    args.insert(args.end(), a.extra.begin(), a.extra.end());
    r = node.ctl(args);
    ASSERT_EQ(r.code, 0) << a.id << ": " << describe(r);
    row = find_account(h, kavrin_u128(0, a.id), a.ledger);
    ASSERT_TRUE(row.has_value()) << a.id;
    EXPECT_EQ(row->tier_flags >> 16, a.flags) << a.id;
    EXPECT_EQ(row->limit_low, a.low) << a.id;
    EXPECT_EQ(row->limit_high, a.high) << a.id;
    // No row passes --currency, so the default applies throughout: ledger 5 gives 500 and ledger 6
    // gives 600, although neither ledger was registered.
    EXPECT_EQ(uint32_t(row->ledger_currency >> 32), a.ledger * 100) << a.id;
  }
  // A ledger registered in another currency refuses the account with the registry's hint.
  r = node.ctl({"create-account", "--id", "13", "--ledger", "2", "--currency", "999"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "create-account failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "ledger 2 is registered in a currency other than 999; nothing was created")) << r.err;
  // A tier the registered ledger's mode does not define (ledger 2 is default mode, tier 0).
  r = node.ctl({"create-account", "--id", "14", "--ledger", "2", "--tier", "3"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "create-account failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "create-account: tier 3 is not one registered ledger 2's mode defines; nothing was "
                              "created\n"))
      << r.err;
  // Backs up the "nothing was created" text by looking for account 14 in the ledger itself.
  EXPECT_FALSE(find_account(h, kavrin_u128(0, 14), SCALED_LEDGER).has_value());

  // seed: ledger and currency from the accounts, amount in the currency's scale, a derived id repeated as ↺.
  r = node.ctl({"seed", "--control", "1", "--id", "7", "--amount", "1234.56"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  ✓ OK   phase: POSTED\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "get --source 0 --ledger 2 --txn SEED-1-7-123456 --currency 200\n")) << r.out;
  EXPECT_EQ(balance_of(h, 7, SCALED_LEDGER, SCALED_CURRENCY).available_balance, 123456);
  // The same arguments derive the same id, so the node sees a repeat. It still exits 0, and the
  // balance stays at 123456 instead of doubling to 246912, which is what makes seed repeatable.
  r = node.ctl({"seed", "--control", "1", "--id", "7", "--amount", "1234.56"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  ↺ OK_DUPLICATE")) << r.out;
  EXPECT_EQ(balance_of(h, 7, SCALED_LEDGER, SCALED_CURRENCY).available_balance, 123456);

  // Ids whose decimal text makes the derived id too long get the hashed 21-character form, stable across runs.
  const std::string big_id = "340282366920938463463374607431768211455";
  ASSERT_EQ(node.ctl({"create-account", "--id", big_id, "--ledger", "2"}).code, 0);
  r = node.ctl({"seed", "--control", "1", "--id", big_id, "--amount", "1"});
  ASSERT_EQ(r.code, 0) << describe(r);
  std::string hashed = word_after(r.out, "--txn ");
  EXPECT_EQ(hashed.size(), 21u) << hashed;
  // rfind with position 0 can match only at the start, so this is a prefix test. The 5 characters
  // of the prefix plus 16 hex digits make the 21 checked above, and the next line starts at index
  // 5 to look at the digits alone.
  EXPECT_EQ(hashed.rfind("SEED-", 0), 0u) << hashed;
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef", 5), std::string::npos) << hashed;
  r = node.ctl({"seed", "--control", "1", "--id", big_id, "--amount", "1"});
  EXPECT_TRUE(contains(r.out, "↺ OK_DUPLICATE")) << describe(r);
  // The hashed id has to match the earlier run exactly; a hash that varied between processes would
  // post the seed a second time instead of reporting a duplicate.
  EXPECT_EQ(word_after(r.out, "--txn "), hashed);

  // transfer with the ledger and currency inferred, and with both given.
  r = node.ctl({"transfer", "--from", "7", "--to", "12", "--amount", "1.5", "--txn", "t-1"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  ✓ OK   phase: POSTED\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "    debit  account — posted: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "get --source 1 --ledger 2 --txn t-1 --currency 200\n")) << r.out;
  // Account 12 has received nothing before this, so its balance is exactly 1.50 x 100 = 150. The
  // next transfer adds 0.25 and brings it to 175.
  EXPECT_EQ(balance_of(h, 12, SCALED_LEDGER, SCALED_CURRENCY).posted_balance, 150);
  r = node.ctl({"transfer", "--from", "7", "--to", "12", "--amount", "0.25", "--txn", "t-2", "--ledger", "2",
                "--currency", "200", "--source", "9"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "get --source 9 --ledger 2 --txn t-2 --currency 200\n")) << r.out;
  EXPECT_EQ(balance_of(h, 12, SCALED_LEDGER, SCALED_CURRENCY).posted_balance, 175);
  // A 36-character id is the longest a transfer takes, and it is sent whole.
  r = node.ctl({"transfer", "--from", "7", "--to", "12", "--amount", "1", "--txn", TXN_36});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "--txn " + TXN_36 + " --currency 200")) << r.out;

  // With both given, nothing is looked up: the engine answers for accounts that do not exist.
  r = node.ctl({"transfer", "--from", "5000", "--to", "5001", "--amount", "1", "--txn", "t-ghost", "--ledger", "2",
                "--currency", "200"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "transfer failed: ")) << r.err;
  // The tool's own lookup errors begin with "transfer: account", as the refusals below show. Their
  // absence here, together with "transfer failed: ", shows that the refusal came back from the
  // node and not from a lookup.
  EXPECT_FALSE(contains(r.err, "transfer: account")) << r.err;

  // Inference failures end with 1 and send nothing.
  create_account(h, 40, OTHER_LEDGER, 100);
  struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"--from", "7", "--to", "40"}, "transfer: account set spans multiple ledgers\n"},
      {{"--from", "7", "--to", "4040"}, "transfer: account 4040 not found\n"},
      {{"--from", "7", "--to", "12", "--ledger", "1"}, "transfer: ledger mismatch (arg=1, accounts=2)\n"},
      {{"--from", "7", "--to", "12", "--currency", "201"}, "transfer: currency mismatch (arg=201, accounts=200)\n"},
  };
  for (const auto& c : refusals) {
    // The refusals share one transaction id, so a single key can be checked afterwards. The
    // options of a case are added last and supply the accounts plus, in two cases, a ledger or
    // currency that contradicts them.
    std::vector<std::string> args = {"transfer", "--amount", "1", "--txn", "t-refused"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = node.ctl(args);
    EXPECT_EQ(r.code, 1) << c.err << describe(r);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  KavrinTxnRecord record;
  // The key is looked up in both ledgers the accounts belong to, under source 1, the default when
  // --source is absent. A result of -1 means nothing was recorded there, so the refused commands
  // left no transaction behind.
  EXPECT_EQ(kavrin_get_transaction_by_key(h, 1, SCALED_LEDGER, SCALED_CURRENCY, "t-refused", &record), -1);
  EXPECT_EQ(kavrin_get_transaction_by_key(h, 1, OTHER_LEDGER, 100, "t-refused", &record), -1);

  // More decimals than the currency's scale: the library's converter refuses it, exit 2, nothing sent.
  r = node.ctl({"transfer", "--from", "7", "--to", "12", "--amount", "1.234", "--txn", "t-decimals"});
  EXPECT_EQ(r.code, 2) << describe(r);
  EXPECT_TRUE(contains(r.err, "  ✗ too_many_decimals")) << r.err;
  EXPECT_EQ(kavrin_get_transaction_by_key(h, 1, SCALED_LEDGER, SCALED_CURRENCY, "t-decimals", &record), -1);

  // Not enough funds: the engine's refusal, exit 1.
  r = node.ctl({"transfer", "--from", "11", "--to", "7", "--amount", "1", "--txn", "t-poor"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "transfer failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "ERR_LIMIT")) << r.err;

  // An empty --txn passes the tool; the library refuses it before sending and, with no server status, exit 3.
  r = node.ctl({"transfer", "--from", "7", "--to", "12", "--amount", "1", "--txn", ""});
  EXPECT_EQ(r.code, 3) << describe(r);
  EXPECT_TRUE(contains(r.err, "txn_id is required")) << r.err;

  // The node must also shut down with result 0 after all the refused and accepted commands above.
  EXPECT_EQ(node.stop(), 0);
}

TEST(ObrictlLedger, ReserveSettleAndRead) {
  TestNode node;
  ASSERT_TRUE(node.start());
  Client client(node.port);
  KavrinClientHandle* h = client.get();
  register_currency(h, SCALED_CURRENCY, 2);
  register_ledger(h, SCALED_LEDGER, SCALED_CURRENCY, false);
  // Account 1 pays in every movement of this test but is never seeded, so the steps rely on the
  // limits that create_account gives it to allow that.
  for (uint64_t id : {1, 2, 3})
    create_account(h, id, SCALED_LEDGER, SCALED_CURRENCY);
  // Two accounts in different currencies make ledger 4 ambiguous, which the commit without
  // --currency needs below. Account 77 also serves the balances checks at the end.
  create_account(h, 77, MIXED_LEDGER, 400);
  create_account(h, 78, MIXED_LEDGER, 401);

  // reserve, then settle by id (the --transfer-id option wins over a positional id) and by key.
  RunResult r = node.ctl({"reserve", "--from", "1", "--to", "2", "--amount", "5", "--txn", "r-1"});
  ASSERT_EQ(r.code, 0) << describe(r);
  std::string prog = OBRICTL_PATH;
  EXPECT_TRUE(contains(
      r.out, "  → To commit (key):         " + prog + " commit --source 1 --ledger 2 --txn r-1 --currency 200\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, " rollback --source 1 --ledger 2 --txn r-1 --currency 200\n")) << r.out;
  // The id is taken from the printed commit hint, so the commit that follows proves the hint
  // itself is usable. The length of 35 is checked first, as an empty or cut word would make the
  // later failures hard to read.
  std::string r1_id = word_after(r.out, "commit --transfer-id ");
  ASSERT_EQ(r1_id.size(), 35u) << r.out;
  EXPECT_TRUE(contains(r.out, "  → To rollback (transfer_id): " + prog + " rollback --transfer-id " + r1_id + "\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "get --transfer-id " + r1_id + "\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "get --source 1 --ledger 2 --txn r-1 --currency 200\n")) << r.out;
  // "ZZZZ" is no valid transfer id, so success is possible only if the positional value was passed
  // over in favour of --transfer-id.
  r = node.ctl({"commit", "ZZZZ", "--transfer-id", r1_id});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  ✓ OK   phase: POSTED\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "get --transfer-id " + r1_id + "\n")) << r.out;
  // A settle by id has no source, ledger or transaction id on its command line, and the output
  // then offers the id form alone.
  EXPECT_FALSE(contains(r.out, "Get by key")) << r.out;

  ASSERT_EQ(node.ctl({"reserve", "--from", "1", "--to", "2", "--amount", "6", "--txn", "r-2"}).code, 0);
  r = node.ctl({"commit", "--source", "1", "--ledger", "2", "--txn", "r-2", "--currency", "200"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "get --source 1 --ledger 2 --txn r-2 --currency 200\n")) << r.out;
  ASSERT_EQ(node.ctl({"reserve", "--from", "1", "--to", "2", "--amount", "7", "--txn", "r-3"}).code, 0);
  r = node.ctl({"rollback", "--source", "1", "--ledger", "2", "--txn", "r-3"});  // currency from the ledger
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "phase: VOIDED")) << r.out;
  EXPECT_TRUE(contains(r.out, "get --source 1 --ledger 2 --txn r-3 --currency 200\n")) << r.out;
  // Account 2 holds the two committed reservations, 5.00 and 6.00, which is 500 + 600 = 1100. The
  // 7.00 of r-3 was rolled back; had it been posted, the sum would be 1800.
  EXPECT_EQ(balance_of(h, 2, SCALED_LEDGER, SCALED_CURRENCY).posted_balance, 1100);

  // By key without a ledger is a usage error and leaves the reservation open; a ledger without a single currency
  // cannot name the key.
  ASSERT_EQ(node.ctl({"reserve", "--from", "1", "--to", "3", "--amount", "8", "--txn", "r-4"}).code, 0);
  r = node.ctl({"commit", "--source", "1", "--txn", "r-4", "--currency", "200"});
  EXPECT_EQ(r.code, 2) << describe(r);
  EXPECT_TRUE(contains(r.err, "provide --ledger")) << r.err;
  // With a ledger but no currency, the tool looks at the ledger's accounts. Two currencies or no
  // accounts at all leave the key undecided, and as the arguments themselves are well formed the
  // exit code is 1, not the 2 of the missing --ledger above.
  r = node.ctl({"commit", "--source", "1", "--ledger", "4", "--txn", "r-4"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "phase-change: ledger 4 spans multiple currencies; pass --currency explicitly\n"))
      << r.err;
  r = node.ctl({"commit", "--source", "1", "--ledger", "55", "--txn", "r-4"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "phase-change: no accounts found for ledger 55; pass --currency explicitly\n")) << r.err;
  // Settling what is no longer open is the engine's refusal.
  r = node.ctl({"rollback", "--transfer-id", r1_id});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "rollback failed: ")) << r.err;

  // get: the reserved-then-committed transfer shows both phase records; a plain transfer shows none.
  r = node.ctl({"get", "--transfer-id", r1_id});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  Transaction " + r1_id + ":\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "    txn_id:    r-1\n")) << r.out;
  // Amounts of a transaction are shown in stored units: the 5 typed at the reserve appears as 500.
  EXPECT_TRUE(contains(r.out, "    amount:    500\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "    ledger:    2\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "    debit  id: 1\n")) << r.out;
  // The time itself differs from run to run, so only the fixed text around its end is matched.
  EXPECT_TRUE(contains(r.out, "Z ms=")) << r.out;
  EXPECT_TRUE(contains(r.out, "  Lifecycle (2 phase record(s)):\n")) << r.out;
  size_t first = r.out.find("    [1] phase="), second = r.out.find("    [2] phase=");
  // Both positions must be valid before they are compared, since npos is the largest size_t and
  // would make the order check pass or fail for the wrong reason.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(node.ctl({"transfer", "--from", "1", "--to", "2", "--amount", "9", "--txn", "p-1"}).code, 0);
  r = node.ctl({"get", "--source", "1", "--ledger", "2", "--txn", "p-1", "--currency", "200"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "    phase:     POSTED\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "    credit balance after: posted=")) << r.out;
  EXPECT_FALSE(contains(r.out, "Lifecycle")) << r.out;
  r = node.ctl({"get", "--source", "1", "--ledger", "2", "--txn", "never", "--currency", "200"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "get failed: ")) << r.err;

  // history: the queried account's side of each record; a limit of 0 asks for one record.
  r = node.ctl({"history", "--id", "2", "--ledger", "2", "--currency", "200"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  Account 2 — ")) << r.out;
  EXPECT_TRUE(contains(r.out, "] CR ")) << r.out;
  // Account 2 has only been on the receiving side so far, so a debit line would mean that the tool
  // showed the other account's side.
  EXPECT_FALSE(contains(r.out, "] DR ")) << r.out;
  r = node.ctl({"history", "--id", "1", "--ledger", "2", "--currency", "200"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "] DR ")) << r.out;
  EXPECT_TRUE(contains(r.out, "txn=p-1")) << r.out;
  r = node.ctl({"history", "--id", "1", "--ledger", "2", "--currency", "200", "--limit", "0", "--min-batch-seq", "3"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  Account 1 — 1 transaction(s):\n")) << r.out;
  // Counts the line label as well as reading the heading, so a heading of 1 above several listed
  // records would be caught.
  EXPECT_EQ(count_of(r.out, "  [  1] "), 1u) << r.out;

  // pending pages: r-4 and r-5 are open; the second page starts after the first record's seq.
  ASSERT_EQ(node.ctl({"reserve", "--from", "1", "--to", "3", "--amount", "10", "--txn", "r-5"}).code, 0);
  // Two records remain because r-1 and r-2 were committed and r-3 was rolled back. A reservation
  // added earlier in this test and left open would change this count.
  r = node.ctl({"pending"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  Pending reservations — 2 record(s):\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "txn_id=r-4")) << r.out;
  EXPECT_TRUE(contains(r.out, "currency=200 ")) << r.out;
  r = node.ctl({"pending", "--limit", "1"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "— 1 record(s)")) << r.out;
  EXPECT_TRUE(contains(r.out, "txn_id=r-4")) << r.out;
  // The leading space keeps the marker from matching inside a longer field name that ends in
  // "seq=". The value becomes the cursor of the next page, so an empty one stops the test here.
  std::string seq = word_after(r.out, " seq=");
  ASSERT_FALSE(seq.empty()) << r.out;
  r = node.ctl({"pending", "--limit", "1", "--after-seq", seq, "--after-index", "0"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "txn_id=r-5")) << r.out;
  EXPECT_FALSE(contains(r.out, "txn_id=r-4")) << r.out;

  // rejected: a recorded rejection, labelled with its debit account's currency.
  KavrinReject reject;
  // Zeroed so that fields not assigned below reach the library as zero and not as leftover stack
  // contents.
  memset(&reject, 0, sizeof(reject));
  reject.source_id = 1;
  reject.ledger_id = SCALED_LEDGER;
  reject.currency = SCALED_CURRENCY;
  reject.txn_id = "rej-1";
  reject.amount = 3;
  reject.debit_account_id = kavrin_u128(0, 1);
  reject.credit_account_id = kavrin_u128(0, 2);
  reject.reason_code = 7;
  ASSERT_EQ(kavrin_reject(h, &reject, nullptr), 0) << kavrin_client_last_error(h);
  r = node.ctl({"rejected"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  Rejected transfers — 1 record(s):\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "txn_id=rej-1")) << r.out;
  EXPECT_TRUE(contains(r.out, "currency=200 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "dr=1 ")) << r.out;

  // balance: four lines without pending amounts, six with (the open reservations hold account 1's debits);
  // --scaled in the currency's scale.
  r = node.ctl({"balance", "--id", "2", "--ledger", "2", "--currency", "200"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  posted balance:    ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  debits posted:     ")) << r.out;
  EXPECT_FALSE(contains(r.out, "pending")) << r.out;
  r = node.ctl({"balance", "--id", "1", "--ledger", "2", "--currency", "200", "--min-batch-seq", "1"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  credits pending:   ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  debits pending:    ")) << r.out;
  // A fresh account keeps the expected number independent of the movements above: its balance is
  // exactly the one transfer of 1234.56.
  create_account(h, 9, SCALED_LEDGER, SCALED_CURRENCY);
  ASSERT_EQ(node.ctl({"transfer", "--from", "1", "--to", "9", "--amount", "1234.56", "--txn", "s-1"}).code, 0);
  r = node.ctl({"balance", "--id", "9", "--ledger", "2", "--currency", "200", "--scaled"});
  ASSERT_EQ(r.code, 0) << describe(r);
  // The number is right-aligned in 16 columns. "1234.56" has 7 characters and gets 9 spaces; the
  // unscaled "123456" below has 6 and gets 10.
  EXPECT_TRUE(contains(r.out, "  posted balance:    " + std::string(16 - 7, ' ') + "1234.56\n")) << r.out;
  r = node.ctl({"balance", "--id", "9", "--ledger", "2", "--currency", "200"});
  EXPECT_TRUE(contains(r.out, "  posted balance:    " + std::string(16 - 6, ' ') + "123456\n")) << r.out;

  // balances: one row per currency; an id is unique across currencies here, so the plural shows with none.
  r = node.ctl({"balances", "--id", "9", "--ledger", "2"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  Account 9 in ledger 2 — 1 currency:\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "    currency 200    tier 0   posted=123456 available=123456")) << r.out;
  r = node.ctl({"balances", "--id", "77", "--ledger", "4"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  Account 77 in ledger 4 — 1 currency:\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "    currency 400    tier 0   posted=0 ")) << r.out;
  // Account 77 exists in ledger 4 only. Asking for it in ledger 2 gives an empty listing with exit
  // 0, not an error.
  r = node.ctl({"balances", "--id", "77", "--ledger", "2"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  Account 77 in ledger 2 — 0 currencies:\n")) << r.out;

  EXPECT_EQ(node.stop(), 0);
}

TEST(ObrictlLedger, TieredTransfersAndPastedHints) {
  TestNode node;
  ASSERT_TRUE(node.start());
  Client client(node.port);
  KavrinClientHandle* h = client.get();
  // Scale 0 means whole units only, so "100" is stored as 100 and an amount with decimals would
  // not fit this currency.
  register_currency(h, TIERED_CURRENCY, 0);
  register_ledger(h, TIERED_LEDGER, TIERED_CURRENCY, true);
  // The last argument is the tier: 1 for the two position accounts and 2 for the two settlement
  // accounts, matching the options in legs below.
  create_account(h, 11, TIERED_LEDGER, TIERED_CURRENCY, 1);
  create_account(h, 12, TIERED_LEDGER, TIERED_CURRENCY, 1);
  create_account(h, 21, TIERED_LEDGER, TIERED_CURRENCY, 2);
  create_account(h, 22, TIERED_LEDGER, TIERED_CURRENCY, 2);
  const std::vector<std::string> legs = {"--dr-position",   "11", "--cr-position",   "12",
                                         "--dr-settlement", "21", "--cr-settlement", "22"};
  // Builds a command from the word, the four shared accounts, the amount and the transaction id.
  // Neither ledger nor currency is passed, so the tool has to infer 3 and 300 from the accounts.
  auto tiered = [&](const std::string& word, const std::string& txn, const std::string& amount) {
    std::vector<std::string> args = {word};
    args.insert(args.end(), legs.begin(), legs.end());
    args.insert(args.end(), {"--amount", amount, "--txn", txn});
    return node.ctl(args);
  };

  RunResult r = tiered("tiered-transfer", "tt-1", "100");
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  ✓ OK   phase: POSTED\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "    position debit  — posted: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "    settlement credit — posted: ")) << r.out;

  // Each hint of tiered-reserve names the ledger and works when pasted back.
  struct {
    // The printed text before the command, including its padding spaces, then the command word
    // expected after it and the phase that running it must reach. The two prefixes differ in
    // padding, so they have to follow the tool's alignment exactly.
    const char* hint;
    const char* word;
    const char* phase;
  } hints[] = {{"  → To commit:   ", "tiered-commit", "phase: POSTED"},
               {"  → To rollback: ", "tiered-rollback", "phase: VOIDED"}};
  for (const auto& c : hints) {
    // Each pass makes its own reservation under its own id, because one that has been committed
    // can no longer be rolled back.
    std::string txn = std::string("tr-") + c.word;
    r = tiered("tiered-reserve", txn, "40");
    ASSERT_EQ(r.code, 0) << describe(r);
    std::vector<std::string> pasted = words_from(r.out, c.hint);
    // Guards the access to pasted[0] and the erase below; words_from returns an empty vector when
    // the hint is absent.
    ASSERT_GE(pasted.size(), 2u) << r.out;
    EXPECT_EQ(pasted[0], OBRICTL_PATH);
    // Drops the program path, as node.ctl runs the binary itself and takes only the arguments.
    pasted.erase(pasted.begin());
    // Compared word for word, so a hint with a missing --ledger, a different order or an extra
    // option fails even if it would still run.
    std::vector<std::string> expected = {c.word, "--source", "1", "--ledger", "3", "--txn", txn, "--currency", "300"};
    EXPECT_EQ(pasted, expected) << r.out;
    r = node.ctl(pasted);
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, c.phase)) << r.out;
    EXPECT_TRUE(contains(r.out, "get --source 1 --ledger 3 --txn " + txn + " --currency 300\n")) << r.out;
  }

  // tiered-commit by id, from the reservation's printed transfer id.
  r = tiered("tiered-reserve", "tr-by-id", "5");
  ASSERT_EQ(r.code, 0) << describe(r);
  std::string id = word_after(r.out, "    transfer_id: ");
  ASSERT_EQ(id.size(), 35u) << r.out;
  r = node.ctl({"tiered-commit", id});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "    transfer_id: " + id + "\n")) << r.out;
  r = node.ctl({"tiered-rollback", id});  // already committed
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "tiered-rollback failed: ")) << r.err;

  // Positions in a ledger other than the settlements' are found before sending.
  create_account(h, 31, 9, 900, 0);
  KavrinBalance before = balance_of(h, 11, TIERED_LEDGER, TIERED_CURRENCY);
  // Written out instead of using the tiered helper, which always names account 12 as the credit
  // position; here it must be 31, in ledger 9.
  std::vector<std::string> mixed = {"tiered-transfer",
                                    "--dr-position",
                                    "11",
                                    "--cr-position",
                                    "31",
                                    "--dr-settlement",
                                    "21",
                                    "--cr-settlement",
                                    "22",
                                    "--amount",
                                    "1",
                                    "--txn",
                                    "tt-mixed"};
  r = node.ctl(mixed);
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "tiered-transfer: account set spans multiple ledgers\n")) << r.err;
  KavrinBalance after = balance_of(h, 11, TIERED_LEDGER, TIERED_CURRENCY);
  // The debit position's posted totals are the same before and after, so the refused command moved
  // nothing on that account.
  EXPECT_EQ(after.debits_posted, before.debits_posted);
  EXPECT_EQ(after.credits_posted, before.credits_posted);

  EXPECT_EQ(node.stop(), 0);
}

// Usage errors of every account, transfer and read command: exit 2 against a closed port, so none connected.
TEST(ObrictlBadArgs, TransferAndReadCommands) {
  const std::string port = std::to_string(ctltest::closed_port());
  // Well-formed ids of the two kinds: 64 hex characters and 35 Base62 characters.
  // USE_ISO20022_REF_SIZE=off selects the 64-character form, so each is valid in one setting and
  // refused in the other.
  const std::string id64(64, 'a');
  const std::string id35(35, '1');
  // One command line with its expected exit code, a piece of text that stderr must contain, and
  // environment settings for that run. The args leave out --port, which the loop adds.
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err;
    std::vector<std::string> env;
  };
  const std::vector<std::string> four = {"--dr-position",   "1", "--cr-position",   "2",
                                         "--dr-settlement", "3", "--cr-settlement", "4"};
  // Puts the four account options between the command word and the rest, so a row can leave out or
  // spoil one other option while the accounts stay complete.
  auto with_four = [&](const std::string& word, std::vector<std::string> rest) {
    std::vector<std::string> args = {word};
    args.insert(args.end(), four.begin(), four.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  // Includes the closing newline, so the quoted value must end the line.
  const std::string txn_refused = "invalid value for --txn: '" + TXN_37 + "'\n";
  // Number rows sit just past a type's range: 65536 for 16 bits, 4294967296 for 32 and
  // 18446744073709551616 for 64. A parser that wrapped would read each as 0 and go on to connect.
  // The rows expecting exit 3 are the control group: they show that valid arguments do reach the
  // connection, so exit 2 elsewhere means the command stopped before it.
  std::vector<Row> rows = {
      // A --txn longer than a transaction id, on every command that takes one.
      {{"transfer", "--from", "1", "--to", "2", "--amount", "5", "--txn", TXN_37}, 2, txn_refused, {}},
      {{"reserve", "--from", "1", "--to", "2", "--amount", "5", "--txn", TXN_37}, 2, txn_refused, {}},
      {{"seed", "--control", "1", "--id", "2", "--amount", "5", "--txn", TXN_37}, 2, txn_refused, {}},
      {with_four("tiered-transfer", {"--amount", "5", "--txn", TXN_37}), 2, txn_refused, {}},
      {with_four("tiered-reserve", {"--amount", "5", "--txn", TXN_37}), 2, txn_refused, {}},
      {{"commit", "--source", "1", "--ledger", "2", "--txn", TXN_37, "--currency", "3"}, 2, txn_refused, {}},
      {{"rollback", "--source", "1", "--ledger", "2", "--txn", TXN_37}, 2, txn_refused, {}},
      {{"tiered-commit", "--source", "1", "--ledger", "2", "--txn", TXN_37}, 2, txn_refused, {}},
      {{"tiered-rollback", "--txn", TXN_37, "--source", "1", "--ledger", "2"}, 2, txn_refused, {}},
      {{"get", "--source", "1", "--ledger", "2", "--txn", TXN_37, "--currency", "3"}, 2, txn_refused, {}},
      // Settling by key needs the ledger.
      {{"commit", "--source", "1", "--txn", "t", "--currency", "3"}, 2, "provide --ledger", {}},
      {{"rollback", "--source", "1", "--txn", "t", "--currency", "3"}, 2, "provide --ledger", {}},
      {{"tiered-commit", "--source", "1", "--txn", "t"}, 2, "provide --ledger", {}},
      {{"tiered-rollback", "--source", "1", "--txn", "t", "--currency", "3"}, 2, "provide --ledger", {}},
      // Settle targets.
      {{"commit"}, 2, "invalid transfer_id; expected 35-char Base62\n", {}},
      {{"commit", "--source", "1"}, 2, "invalid transfer_id; expected 35-char Base62\n", {}},
      {{"rollback", id64}, 2, "invalid transfer_id; expected 35-char Base62\n", {}},
      {{"commit", id35}, 2, "invalid transfer_id; expected 64-char hex\n", {"USE_ISO20022_REF_SIZE=off"}},
      {{"commit", id35, id35}, 2, "unexpected argument: " + id35 + "\n", {}},
      {{"commit", "--what"}, 2, "unknown option: --what\n", {}},
      {{"commit", "--source", "x", "--txn", "t"}, 2, "invalid value for --source: 'x'\n", {}},
      {{"tiered-commit", "--ledger"}, 2, "missing value for --ledger\n", {}},
      // Transfers.
      {{"transfer", "--from", "1"}, 2, "transfer requires --from --to --amount --txn\n", {}},
      {{"reserve", "--to", "1", "--amount", "1", "--txn", "t"}, 2, "reserve requires --from --to --amount --txn\n", {}},
      {{"transfer", "--from", "x", "--to", "2", "--amount", "5", "--txn", "t"},
       2,
       "invalid value for --from: 'x'\n",
       {}},
      {{"transfer", "--from", "1", "--to", "2", "--amount", "abc", "--txn", "t"}, 2, "  ✗ invalid: amount", {}},
      {{"transfer", "--from", "1", "--to", "2", "--amount", "-5", "--txn", "t"}, 2, "  ✗ invalid: amount", {}},
      {{"transfer", "--from", "1", "--to", "2", "--amount", "1.", "--txn", "t"}, 2, "  ✗ invalid: amount", {}},
      {{"transfer", "--from", "1", "--to", "2", "--amount", "5", "--txn"}, 2, "missing value for --txn\n", {}},
      {{"transfer", "--from", "1", "--to", "2", "--amount", "5", "--txn", "t", "--ledger", "4294967296"},
       2,
       "invalid value for --ledger: '4294967296'\n",
       {}},
      {{"transfer", "--bogus"}, 2, "unknown option: --bogus\n", {}},
      {{"seed", "--control", "1"}, 2, "seed requires --control --id --amount\n", {}},
      {{"seed", "--foo"}, 2, "unknown option for seed: --foo\n", {}},
      {{"seed", "--control", "1", "--id", "0x", "--amount", "1"}, 2, "invalid value for --id: '0x'\n", {}},
      {{"tiered-transfer", "--dr-position", "1"},
       2,
       "tiered-transfer requires all tier account ids, --amount, and --txn\n",
       {}},
      {with_four("tiered-reserve", {"--amount", "5"}),
       2,
       "tiered-reserve requires all tier account ids, --amount, and --txn\n",
       {}},
      {with_four("tiered-reserve", {"--amount", "five", "--txn", "t"}), 2, "  ✗ invalid: amount", {}},
      // create-account.
      {{"create-account", "--id", "7"}, 2, "create-account requires --id and --ledger\n", {}},
      {{"create-account", "--id", "7", "--ledger", "2", "--flags", "70000"},
       2,
       "create-account: invalid --flags '70000': expected an unsigned 16-bit decimal integer\n",
       {}},
      {{"create-account", "--id", "7", "--ledger", "2", "--tier", "65536"},
       2,
       "create-account: invalid --tier '65536': expected an unsigned 16-bit decimal integer\n",
       {}},
      {{"create-account", "--id", "-1", "--ledger", "2"},
       2,
       "create-account: invalid --id '-1': expected an unsigned 128-bit integer (decimal or 0x hex)\n",
       {}},
      {{"create-account", "--id", "7", "--ledger", "2", "--limit-low", "1.5"},
       2,
       "create-account: invalid --limit-low '1.5': expected a signed 64-bit decimal integer\n",
       {}},
      {{"create-account", "--id", "7", "--ledger", "x"},
       2,
       "create-account: invalid --ledger 'x': expected an unsigned 32-bit decimal integer\n",
       {}},
      {{"create-account", "--nope"}, 2, "unknown option for create-account: --nope\n", {}},
      {{"create-account", "--id"}, 2, "missing value for --id\n", {}},
      // get.
      {{"get", id35}, 2, "get does not accept positional transfer_id; use --transfer-id\n", {}},
      {{"get"}, 2, "get requires --transfer-id or --source/--txn/--currency\n", {}},
      {{"get", "--transfer-id", "short"}, 2, "get requires --transfer-id or --source/--txn/--currency\n", {}},
      {{"get", "--txn", "t"}, 2, "get by key requires --source --ledger --txn --currency\n", {}},
      {{"get", "--source", "1", "--txn", "t", "--currency", "3"},
       2,
       "get by key requires --source --ledger --txn --currency\n",
       {}},
      {{"get", "--source", "1", "--ledger", "2", "--txn", "t", "--currency", "3", "--transfer-id", id35},
       2,
       "provide either --transfer-id or --source/--ledger/--txn/--currency, not both\n",
       {}},
      // history, pending, rejected.
      {{"history"},
       2,
       "history requires --id, --ledger and --currency (an account is named by (ledger, currency, id))\n",
       {}},
      {{"history", "--id", "1", "--ledger", "2", "--currency", "3", "--limit", "x"},
       2,
       "invalid value for --limit: 'x'\n",
       {}},
      {{"history", "--id", "1", "--ledger", "2", "--currency", "3", "--after-seq", "-1"},
       2,
       "invalid value for --after-seq: '-1'\n",
       {}},
      {{"history", "--id", "1", "--ledger", "2", "--currency", "3", "--min-batch-seq"},
       2,
       "missing value for --min-batch-seq\n",
       {}},
      {{"history", "--foo"}, 2, "unknown option for history: --foo\n", {}},
      {{"pending", "--foo"}, 2, "unknown option: --foo\n", {}},
      {{"pending", "--after-seq", "18446744073709551616"},
       2,
       "invalid value for --after-seq: '18446744073709551616'\n",
       {}},
      {{"rejected", "--after-index", "4294967296"}, 2, "invalid value for --after-index: '4294967296'\n", {}},
      {{"rejected", "--min-batch-seq"}, 2, "missing value for --min-batch-seq\n", {}},
      // balance, balances.
      {{"balance"},
       2,
       "balance requires --id, --ledger and --currency (an account is named by (ledger, currency, id))\n",
       {}},
      {{"balance", "--id", "1", "--ledger", "2", "--currency", "3", "--min-batch-seq", "abc"},
       2,
       "invalid value for --min-batch-seq: 'abc'\n",
       {}},
      {{"balance", "--x"}, 2, "unknown option for balance: --x\n", {}},
      {{"balances", "--id", "1"}, 2, "balances requires --id and --ledger\n", {}},
      {{"balances", "--id", "1", "--ledger", "2", "--currency", "3"},
       2,
       "unknown option for balances: --currency\n",
       {}},
      // Well-formed commands do try to connect: the closed port makes them exit 3.
      {{"commit", "--source", "1", "--ledger", "2", "--txn", TXN_36, "--currency", "3"}, 3, "", {}},
      {{"commit", id64}, 3, "", {"USE_ISO20022_REF_SIZE=off"}},
      {{"transfer", "--from", "1", "--to", "2", "--amount", "5", "--txn", "t"}, 3, "", {}},
      {{"balance", "--id", "1", "--ledger", "2", "--currency", "3"}, 3, "", {}},
      {{"pending", "--min-batch-seq", "5"}, 3, "", {}},
  };
  // Checks inside the loop are EXPECTs, so one failing row does not hide the results of those
  // after it; shown names the command line in each message.
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--port", port};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string shown;
    for (const std::string& a : row.args)
      shown += a + " ";
    RunResult r = ctltest::run_obrictl(args, row.env);
    EXPECT_EQ(r.code, row.code) << shown << "\n" << describe(r);
    EXPECT_TRUE(contains(r.err, row.err)) << shown << "\n" << r.err;
    // A usage error must leave stdout empty and speak on stderr alone. Rows that fail on the
    // connection are not held to this.
    if (row.code == 2) {
      EXPECT_EQ(r.out, "") << shown;
    }
  }
}

}  // namespace
