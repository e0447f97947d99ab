// obridb_backup's command line (dispatch, options, usage text), its status file, the file utilities every
// command shares and the test-only fault switch over its file operations.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "programs/obridb_backup/backup_cli.h"
#include "programs/programs_test_support.h"

namespace {

using namespace obridb_backup;

// Owns a set of words and presents them as a main-style argc and argv. The pointers aim into the
// strings held in words, so the object must outlive every use of argv(), and a copied Argv would
// still point into the original's strings.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    // Pointers are taken only once words holds its final strings, and through a reference: data()
    // of a per-iteration copy would dangle as soon as that turn of the loop ended.
    for (std::string& s : words)
      ptrs.push_back(s.data());
    // The closing null is the end mark execv needs. argc() counts words alone, so argv()[argc()]
    // is this null, as for a real main.
    ptrs.push_back(nullptr);
  }
  int argc() const { return int(words.size()); }
  char** argv() { return ptrs.data(); }
};

// The synopsis lines an operator reads, exactly.
const char* const SYNOPSIS[] = {
    "  obridb_backup backup      --data-dir DIR --output FILE.obrib [--config FILE] [--force] [--allow-live] "
    "[--verify] [--verify-restore] [--status-file FILE] [--io-limit-mbps N]",
    "  obridb_backup online-full --data-dir DIR --output FILE.obrib [--force] [--strict] [--checkpoint FILE] "
    "[--verify] [--verify-restore] [--status-file FILE] [--io-limit-mbps N]",
    "  obridb_backup verify     --input FILE.obrib",
    "  obridb_backup inspect    --input FILE.obrib",
    "  obridb_backup restore    --input FILE.obrib --data-dir DIR [--config FILE] [--force]",
    "  obridb_backup pitr-restore --input FILE.obrib --data-dir DIR --target-batch-seq N [--wal-archive-dir DIR] "
    "[--force] [--verify]",
    "  obridb_backup pitr-restore --input FILE.obrib --data-dir DIR --target-unix-ms N [--wal-archive-dir DIR] "
    "[--force] [--verify]",
    "  obridb_backup pitr-restore --input FILE.obrib --data-dir DIR --target-hlc N [--wal-archive-dir DIR] "
    "[--force] [--verify]",
    "  obridb_backup verify-restore --input FILE.obrib [--tmp-dir DIR] [--keep]",
};

// Checks a usage text in two parts. The head, synopsis lines included, must match byte for byte.
// The notes after it may come in any order and may include others, but each line must start as a
// list item and the six listed below must be present. An ASSERT here leaves only this helper; the
// calling test carries on.
void expect_usage_text(const std::string& text) {
  std::string expected_head = "Usage:\n";
  for (const char* line : SYNOPSIS)
    expected_head += std::string(line) + "\n";
  expected_head += "\nNotes:\n";
  // substr shortens itself to what the text holds, so a truncated output fails the comparison. The
  // assertion also guards the next substr, which would throw if the text were shorter than the
  // head.
  ASSERT_EQ(text.substr(0, expected_head.size()), expected_head);
  std::string notes = text.substr(expected_head.size());
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), '\n');
  for (size_t at = 0; at < notes.size();) {
    size_t end = notes.find('\n', at);
    EXPECT_EQ(notes.compare(at, 4, "  - "), 0) << notes.substr(at, end - at);
    at = end + 1;
  }
  for (const char* note : {"  - online-full requires a durable state_snapshot.dat.\n",
                           "  - online-full --strict requires checkpoint metadata with snapshot/WAL cutoff markers.\n",
                           "  - --status-file writes machine-readable progress/failure state for automation.\n",
                           "  - --io-limit-mbps limits backup read/write bandwidth to reduce WAL disk contention.\n",
                           "  - restore refuses non-empty targets unless --force is supplied.\n",
                           "  - pitr-restore requires a snapshot-bearing backup and rewrites WAL so normal recovery "
                           "stops at the target.\n"}) {
    EXPECT_NE(notes.find(note), std::string::npos) << note;
  }
}

// Runs the entry point inside the test process. The four word lists are no command, a near miss of
// a real one, an empty word, and an option where the command belongs; "backups" shows that a
// longer word starting with "backup" is not taken for the command.
TEST(BackupCli, NoCommandOrAnUnknownOnePrintsTheUsageAndExitsTwo) {
  for (std::vector<std::string> words : {std::vector<std::string>{"obridb_backup"},
                                         {"obridb_backup", "backups"},
                                         {"obridb_backup", ""},
                                         {"obridb_backup", "--data-dir"}}) {
    Argv args(words);
    programtest::StderrCapture capture;
    EXPECT_EQ(obridb_backup_main(args.argc(), args.argv()), BACKUP_EXIT_USAGE);
    expect_usage_text(capture.text());
  }
}

// Outcome of one child process. exit_code keeps -1 when fork fails or a signal ends the child, so
// a crash cannot pass for the expected exit codes 1 and 2.
struct ProgramRun {
  int exit_code = -1;  // -1: did not exit normally
  std::string err;
};

// The real program with args and extra environment entries ("NAME=value"), standard error captured.
ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  test_support::TempDir dir{"backup-run"};
  // Standard error goes to a file rather than a pipe: the parent can wait for the exit first and
  // read afterwards, without a full pipe blocking the child.
  std::string err_path = dir.file("stderr");
  std::vector<std::string> words = {OBRIDB_BACKUP_PATH};
  words.insert(words.end(), args.begin(), args.end());
  // Built before the fork, so the child only has to redirect, set its environment and exec.
  Argv argv(words);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The descriptor made by dup2 stays open across execv, so the new program writes its messages
    // into the file.
    dup2(fd, 2);
    // The entries are set in the child only, leaving the test's own environment untouched for
    // later runs. putenv keeps the pointer it is given instead of copying the text, hence the
    // strdup; the exec discards that memory.
    for (const std::string& e : env)
      putenv(strdup(e.c_str()));
    execv(OBRIDB_BACKUP_PATH, argv.argv());
    // Reached only when execv failed. _exit keeps the forked copy of the test runner from running
    // exit handlers or flushing buffers it shares with the parent, and 127 differs from the codes
    // the tests expect.
    _exit(127);
  }
  ProgramRun run;
  int status = 0;
  // The pid test comes first because after a failed fork waitpid(-1) would wait for some other
  // child. WIFEXITED keeps a death by signal out of exit_code.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.err = programtest::slurp(err_path);
  return run;
}

// Starts the built program, since its test-only environment settings take effect around the
// command rather than inside it. A setting that cannot be honoured ends the run with 1 even when
// no command is given, which would otherwise give 2: the refusal comes before the usage.
TEST(BackupCli, TheProgramExitsTwoWithTheUsageAndRefusesACrashTestItCannotServe) {
  test_support::TempDir dir{"backup-cli"};
  ProgramRun bare = run_program({}, {});
  EXPECT_EQ(bare.exit_code, 2);
  expect_usage_text(bare.err);
  // "nothing" is an unknown command, so the run still ends with 2, yet the ledger file must exist
  // afterwards.
  ProgramRun with_ledger = run_program({"nothing"}, {"OBRIDB_TEST_POWER_LOSS_LEDGER=" + dir.file("ledger")});
  EXPECT_EQ(with_ledger.exit_code, 2);
  EXPECT_EQ(access(dir.file("ledger").c_str(), F_OK), 0);  // installed before the command ran

  // The directory "absent" is not created by this test, so opening a ledger below it has to fail.
  ProgramRun no_ledger = run_program({}, {"OBRIDB_TEST_POWER_LOSS_LEDGER=" + dir.file("absent/ledger")});
  EXPECT_EQ(no_ledger.exit_code, 1);
  EXPECT_NE(no_ledger.err.find("cannot open the power-loss ledger"), std::string::npos) << no_ledger.err;
  // The value is not a number. The message must repeat the whole NAME=value pair so that a reader
  // can see which setting was refused.
  ProgramRun bad_kill = run_program({}, {"OBRIDB_TEST_KILL_AT_SYNC=soon"});
  EXPECT_EQ(bad_kill.exit_code, 1);
  EXPECT_NE(bad_kill.err.find("OBRIDB_TEST_KILL_AT_SYNC=soon"), std::string::npos) << bad_kill.err;
}

// Feeds option lists straight to the parser, one command at a time. Return code 2 must come with
// the usage on standard error and 0 must come with silence.
TEST(BackupCli, OptionsAreCheckedPerCommand) {
  struct Case {
    BackupCommand command;
    std::vector<std::string> words;  // after the command word
    int rc;
  };
  // The parser is wider than the synopsis in places: verify accepts --keep and inspect accepts
  // --tmp-dir. An output of "-" is accepted until --verify or --verify-restore is added. A
  // pitr-restore needs exactly one target that is a number above zero, and giving the same target
  // option twice is refused too, unlike other value options, where the last one wins.
  const Case cases[] = {
      {BackupCommand::BACKUP, {"--data-dir", "d", "--output", "o"}, 0},
      {BackupCommand::BACKUP, {"--data-dir", "d", "--output"}, 2},  // a value option standing last
      {BackupCommand::BACKUP, {"--data-dir", "d"}, 2},
      {BackupCommand::BACKUP, {"--output", "o"}, 2},
      {BackupCommand::BACKUP, {"--data-dir", "d", "--output", "o", "--bogus"}, 2},
      {BackupCommand::BACKUP, {"--data-dir", "d", "--output", "o", "--input", "i"}, 2},  // not a backup option
      {BackupCommand::BACKUP, {"--data-dir", "d", "--output", "-", "--verify"}, 2},
      {BackupCommand::ONLINE_FULL, {"--data-dir", "d", "--output", "-", "--verify-restore"}, 2},
      {BackupCommand::BACKUP, {"--data-dir", "d", "--output", "-"}, 0},
      {BackupCommand::VERIFY, {"--input", "a", "--keep"}, 0},
      {BackupCommand::VERIFY, {"--keep"}, 2},
      {BackupCommand::INSPECT, {"--input", "a", "--tmp-dir", "t"}, 0},
      {BackupCommand::VERIFY_RESTORE, {"--input", "-", "--tmp-dir"}, 2},
      {BackupCommand::RESTORE, {"--input", "a", "--data-dir", "d", "--config", "c", "--force"}, 0},
      {BackupCommand::RESTORE, {"--input", "a"}, 2},
      {BackupCommand::PITR_RESTORE, {"--input", "a", "--data-dir", "d", "--target-batch-seq", "9"}, 0},
      {BackupCommand::PITR_RESTORE, {"--input", "a", "--data-dir", "d"}, 2},
      {BackupCommand::PITR_RESTORE, {"--input", "a", "--data-dir", "d", "--target-batch-seq", "0"}, 2},
      {BackupCommand::PITR_RESTORE, {"--input", "a", "--data-dir", "d", "--target-unix-ms", "x"}, 2},
      {BackupCommand::PITR_RESTORE,
       {"--input", "a", "--data-dir", "d", "--target-batch-seq", "9", "--target-hlc", "5"},
       2},
      {BackupCommand::PITR_RESTORE, {"--input", "a", "--data-dir", "d", "--target-hlc", "5", "--target-hlc", "6"}, 2},
  };
  for (const Case& c : cases) {
    // The parser reads options from index 1. The command itself arrives as the enum, so any word
    // can fill index 0.
    std::vector<std::string> words = {"cmd"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Argv args(words);
    BackupArgs parsed;
    programtest::StderrCapture capture;
    std::string joined;
    for (const std::string& w : c.words)
      joined += w + " ";
    EXPECT_EQ(backup_parse_args(c.command, args.argc(), args.argv(), &parsed), c.rc) << joined;
    std::string err = capture.text();
    if (c.rc == 2) {
      EXPECT_NE(err.find("Usage:\n"), std::string::npos) << joined;
    } else {
      EXPECT_EQ(err, "") << joined;
    }
  }
}

// Checks the stored values after accepted parses. One BackupArgs object is reused for three
// commands in a row, so a value left over from an earlier parse would show.
TEST(BackupCli, ParsedValuesFollowTheirRules) {
  // Holds a repeated option, a limit that is not a number and a status path longer than its field;
  // none of them makes the parse fail.
  Argv args({"online-full", "--data-dir", "d1", "--output", "o", "--data-dir", "d2", "--io-limit-mbps", "abc",
             "--status-file", std::string(5000, 's'), "--strict"});
  BackupArgs parsed;
  ASSERT_EQ(backup_parse_args(BackupCommand::ONLINE_FULL, args.argc(), args.argv(), &parsed), 0);
  EXPECT_STREQ(parsed.data_dir, "d2");  // a repeated value option keeps the last
  EXPECT_EQ(parsed.io_limit_mbps, 0u);  // not a number: unpaced
  // The 5000-character path is cut to fit its fixed field with the terminator, leaving 4095
  // characters, and the parse still returns 0.
  EXPECT_EQ(strlen(parsed.status_file), BACKUP_PATH_BYTES - 1);
  // Only --strict was given. online and allow_live follow from the online-full command itself.
  EXPECT_TRUE(parsed.online && parsed.allow_live && parsed.strict);
  EXPECT_FALSE(parsed.force || parsed.verify);

  Argv pitr({"pitr-restore", "--input", "-", "--data-dir", "d", "--target-unix-ms", "18446744073709551615",
             "--wal-archive-dir", "w", "--verify"});
  ASSERT_EQ(backup_parse_args(BackupCommand::PITR_RESTORE, pitr.argc(), pitr.argv(), &parsed), 0);
  EXPECT_EQ(parsed.target_kind, PitrTargetKind::UNIX_MS);
  // 18446744073709551615 is 2^64 - 1, so the target must be read over the full unsigned range,
  // without passing through a signed type.
  EXPECT_EQ(parsed.target_value, UINT64_MAX);
  EXPECT_STREQ(parsed.wal_archive_dir, "w");
  EXPECT_TRUE(parsed.verify);

  Argv plain({"backup", "--data-dir", "d", "--output", "o", "--io-limit-mbps", "40"});
  ASSERT_EQ(backup_parse_args(BackupCommand::BACKUP, plain.argc(), plain.argv(), &parsed), 0);
  EXPECT_EQ(parsed.io_limit_mbps, 40u);
  // The first parse set both flags in this same object, so a parse for plain backup must not carry
  // them over.
  EXPECT_FALSE(parsed.online || parsed.allow_live);
}

// Time and pid are passed in as arguments, which makes the document the same on every run and lets
// the test compare all of it.
TEST(BackupStatusFile, TheDocumentIsFixedText) {
  // The initialiser follows the struct's field order, in which the message is third, while the
  // document puts it last. The quotes and the newline in it show that strings are escaped.
  BackupStatus status{"running", "write", "writing \"archive\"\n", 3, 4096, "/backups/n1.obrib"};
  StrBuilder sb;
  ASSERT_EQ(backup_status_document(&sb, &status, 1767139200123, 4242), 0);
  // Built from data and len, so a length that disagrees with the text fails the comparison.
  EXPECT_EQ(std::string(sb.data, sb.len),
            "{\n"
            "  \"format\": \"obridb-backup-status-v1\",\n"
            "  \"state\": \"running\",\n"
            "  \"phase\": \"write\",\n"
            "  \"updated_unix_ms\": 1767139200123,\n"
            "  \"pid\": 4242,\n"
            "  \"files\": 3,\n"
            "  \"bytes\": 4096,\n"
            "  \"output\": \"/backups/n1.obrib\",\n"
            "  \"message\": \"writing \\\"archive\\\"\\n\"\n"
            "}\n");
  sb_free(&sb);
}

TEST(BackupStatusFile, ItsDirectoryIsCreatedAndAnUnwritablePlaceIsSilent) {
  test_support::TempDir dir{"backup-status"};
  // Neither "deep" nor "er" exists yet; the writer has to create both levels before it can place
  // the file.
  std::string path = dir.file("deep/er/status.json");
  BackupStatus first{"running", "preflight", "backup requested", 0, 0, "-"};
  write_status_file(path.c_str(), &first);
  std::string text = programtest::slurp(path);
  EXPECT_NE(text.find("\"state\": \"running\",\n  \"phase\": \"preflight\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"pid\": " + std::to_string(getpid()) + ",\n"), std::string::npos) << text;
  // The second write must replace the first record as a whole, not append to it.
  BackupStatus done{"complete", "done", "backup complete", 2, 10, "-"};
  write_status_file(path.c_str(), &done);
  text = programtest::slurp(path);
  EXPECT_NE(text.find("\"state\": \"complete\""), std::string::npos) << text;
  // Replaced by rename: no temporary left beside it.
  EXPECT_EQ(access((path + ".tmp." + std::to_string(getpid())).c_str(), F_OK), -1);

  // A parent that is a regular file: nothing written, nothing printed, no crash.
  programtest::write_file(dir.file("plain"), "x");
  // "plain" is a regular file, so no directory can be made there. The null and empty paths below
  // must be just as quiet, and the last check shows that the blocking file kept its content.
  std::string blocked = dir.file("plain/status.json");
  programtest::StderrCapture capture;
  write_status_file(blocked.c_str(), &done);
  write_status_file(nullptr, &done);
  write_status_file("", &done);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(programtest::slurp(dir.file("plain")), "x");
}

// First counts the operations of one status write, then repeats the write once per operation with
// that one refused. Whichever step fails, the reader of the status file must still find the
// earlier complete record.
TEST(BackupStatusFile, AFailedStepKeepsThePreviousRecordAndLeavesNoTemporary) {
  test_support::TempDir dir{"backup-status-fault"};
  std::string path = dir.file("status.json");
  BackupStatus before{"running", "preflight", "backup requested", 0, 0, "o"};
  BackupStatus after{"running", "write", "writing archive", 1, 5, "o"};
  write_status_file(path.c_str(), &before);
  std::string kept = programtest::slurp(path);
  ASSERT_FALSE(kept.empty());
  // Operations are numbered from 1, so arming at 0 refuses none of them and the switch only
  // counts.
  backup_fault_arm(BackupFaultMode::FAIL, 0);
  write_status_file(path.c_str(), &after);
  uint64_t ops = backup_fault_ops();
  EXPECT_EQ(ops, 3u);  // write, sync, rename
  // The counting run succeeded and left the newer record in place. The older one is written again
  // and read back, because its timestamp may differ from the first copy.
  write_status_file(path.c_str(), &before);
  kept = programtest::slurp(path);
  for (uint64_t n = 1; n <= ops; n++) {
    // Arming restarts the count, so n = 1 refuses the write, 2 the sync and 3 the rename. Just
    // that one operation is refused, which leaves the removal of the temporary free to run
    // afterwards.
    backup_fault_arm(BackupFaultMode::FAIL, n);
    write_status_file(path.c_str(), &after);
    EXPECT_EQ(programtest::slurp(path), kept) << n;
    EXPECT_EQ(access((path + ".tmp." + std::to_string(getpid())).c_str(), F_OK), -1) << n;
  }
  // The switch is shared by the whole process; left armed, it could refuse an operation in a later
  // test.
  backup_fault_arm(BackupFaultMode::OFF, 0);
}

// Both functions write into a caller's buffer. path_join must report a result that does not fit
// with its terminator instead of cutting it, since a cut path could name another file.
TEST(BackupUtilities, PathJoinAndDirnameOf) {
  struct Join {
    const char* a;
    const char* b;
    const char* out;  // null: fails
  };
  std::string long_a(4000, 'a'), long_b(95, 'b'), long_c(96, 'c');
  std::string exact = long_a + "/" + long_b;  // 4096 bytes
  // A slash already ending the first part is not doubled, and an empty first part gives a path
  // from the root. A null on either side fails.
  const Join joins[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"},      {"/", "etc", "/etc"},
                        {"", "b", "/b"},   {nullptr, "b", nullptr}, {"a", nullptr, nullptr}};
  for (const Join& j : joins) {
    char out[BACKUP_PATH_BYTES];
    int rc = path_join(j.a, j.b, out, sizeof out);
    if (j.out == nullptr) {
      EXPECT_EQ(rc, -1);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(out, j.out);
    }
  }
  char out[BACKUP_PATH_BYTES];
  // The limit is tried from both sides: 4000 + 1 + 94 = 4095 characters leave one byte for the
  // terminator, while 4000 + 1 + 95 = 4096 leave none.
  std::string b94 = long_b.substr(1);
  EXPECT_EQ(path_join(long_a.c_str(), b94.c_str(), out, sizeof out), 0);  // 4095 bytes
  EXPECT_EQ(strlen(out), 4095u);
  EXPECT_EQ(path_join(long_a.c_str(), long_b.c_str(), out, sizeof out), -1);  // 4096 bytes

  // The result is the text before the last slash, "." without a slash and "/" for a name directly
  // under the root. "a/" therefore gives "a", where POSIX dirname would give ".".
  const char* const dirs[][2] = {{"name", "."}, {"/top", "/"}, {"a/b/c", "a/b"}, {"/x/y", "/x"}, {"a/", "a"}};
  for (const auto& d : dirs) {
    dirname_of(d[0], out, sizeof out);
    EXPECT_STREQ(out, d[1]) << d[0];
  }
}

TEST(BackupUtilities, MkdirPAndRemoveTree) {
  test_support::TempDir dir{"backup-tree"};
  EXPECT_EQ(mkdir_p(dir.file("a/b/c/").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // mode then holds for any umask, for example 0755 under 022 and 0700 under 077.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_EQ(mkdir_p(dir.file("a/b").c_str()), 0);  // existing: fine
  programtest::write_file(dir.file("a/file"), "x");
  // A path that exists counts as success only if it is a directory; a regular file fails both as
  // the last part and in the middle.
  EXPECT_EQ(mkdir_p(dir.file("a/file").c_str()), -1);
  EXPECT_EQ(mkdir_p(dir.file("a/file/below").c_str()), -1);
  // The name alone already fills the path limit. errno has to tell this case apart, so it is
  // checked before another call can change it.
  EXPECT_EQ(mkdir_p((dir.path + "/" + std::string(BACKUP_PATH_BYTES, 'n')).c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // remove_tree takes a link away without following it.
  mkdir(dir.file("outside").c_str(), 0755);
  programtest::write_file(dir.file("outside/keep"), "keep");
  // The link leads out of the tree to a directory with a file in it. Following it would delete
  // "keep", which is checked after the removal.
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("a/b/link").c_str()), 0);
  programtest::write_file(dir.file("a/b/c/deep"), "d");
  EXPECT_EQ(remove_tree(dir.file("a").c_str()), 0);
  EXPECT_EQ(lstat(dir.file("a").c_str(), &st), -1);
  EXPECT_EQ(programtest::slurp(dir.file("outside/keep")), "keep");
  // An absent path counts as removed, so callers can clear a place without checking it first.
  EXPECT_EQ(remove_tree(dir.file("absent").c_str()), 0);
  EXPECT_EQ(remove_tree(dir.file("outside/keep").c_str()), 0);  // a plain file
  EXPECT_EQ(access(dir.file("outside/keep").c_str(), F_OK), -1);
}

// The limit itself is accepted and one byte more is refused as a whole, not returned cut short.
TEST(BackupUtilities, ReadTextFileStopsAtOneMebibyte) {
  test_support::TempDir dir{"backup-text"};
  programtest::write_file(dir.file("limit"), std::string(BACKUP_TEXT_FILE_MAX_BYTES, 'a'));
  programtest::write_file(dir.file("over"), std::string(BACKUP_TEXT_FILE_MAX_BYTES + 1, 'a'));
  char* text = nullptr;
  size_t len = 0;
  ASSERT_EQ(read_text_file(dir.file("limit").c_str(), &text, &len), 0);
  EXPECT_EQ(len, BACKUP_TEXT_FILE_MAX_BYTES);
  // The terminator sits after the counted bytes, so the result can be used as a C string and len
  // still gives the file size.
  EXPECT_EQ(text[len], 0);
  free(text);
  // text still holds the pointer freed above. The failing call must reset it to null, or a caller
  // that frees on every path would free it twice.
  EXPECT_EQ(read_text_file(dir.file("over").c_str(), &text, &len), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(text, nullptr);
  // The length pointer is optional.
  EXPECT_EQ(read_text_file(dir.file("absent").c_str(), &text, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(BackupUtilities, Sha3FileHashesAcrossChunks) {
  test_support::TempDir dir{"backup-sha3"};
  // The sizes cover no read, a single byte, exactly one chunk, and two full chunks with a partial
  // third.
  for (size_t size : {size_t(0), size_t(1), BACKUP_IO_CHUNK_BYTES, BACKUP_IO_CHUNK_BYTES * 2 + 777}) {
    std::string data(size, '\0');
    // The multiplier is odd, so the bytes (7, 138, 13, ...) pass through all 256 values before
    // repeating, zero bytes included.
    for (size_t i = 0; i < size; i++)
      data[i] = char(i * 131 + 7);
    programtest::write_file(dir.file("f"), data);
    uint8_t expect[LEDGER_SHA3_256_BYTES];
    ledger_sha3_256(data.data(), data.size(), expect);
    char expect_hex[65];
    sha3_hex(expect, expect_hex);
    // Starts at 1 so that the empty file proves the size is really written.
    uint64_t got_size = 1;
    char hex[65];
    ASSERT_EQ(sha3_file(dir.file("f").c_str(), &got_size, hex), 0);
    EXPECT_EQ(got_size, size);
    EXPECT_STREQ(hex, expect_hex);
    uint8_t back[LEDGER_SHA3_256_BYTES];
    ASSERT_EQ(sha3_unhex(hex, back), 0);
    EXPECT_EQ(memcmp(back, expect, sizeof back), 0);
  }
  // The empty input's digest is the published SHA3-256 value.
  uint64_t size = 0;
  char hex[65];
  programtest::write_file(dir.file("empty"), "");
  ASSERT_EQ(sha3_file(dir.file("empty").c_str(), &size, hex), 0);
  EXPECT_STREQ(hex, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  // Only 64 lower-case hex digits are accepted: the first text has a capital, the second is one
  // digit short, the third is empty.
  for (const char* bad : {"A7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
                          "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434", ""}) {
    EXPECT_EQ(sha3_unhex(bad, digest), -1) << bad;
  }
}

TEST(BackupUtilities, JsonEscapingAndGrowth) {
  const char* const cases[][2] = {{"plain", "\"plain\""},
                                  {"q\"b\\s", "\"q\\\"b\\\\s\""},
                                  {"\n\r\t", "\"\\n\\r\\t\""},
                                  {"\x01\x1f", "\"\\u0001\\u001f\""},
                                  {"\x7f\xc3\xa9/", "\"\x7f\xc3\xa9/\""}};
  for (const auto& c : cases) {
    StrBuilder sb;
    ASSERT_EQ(sb_json_escape(&sb, c[0]), 0);
    EXPECT_STREQ(sb.data, c[1]);
    sb_free(&sb);
  }
  StrBuilder sb;
  // A null string is written as an empty JSON string, so a caller need not test optional text.
  ASSERT_EQ(sb_json_escape(&sb, nullptr), 0);
  EXPECT_STREQ(sb.data, "\"\"");
  std::string big(10000, 'z');
  ASSERT_EQ(sb_put(&sb, big.c_str()), 0);
  ASSERT_EQ(sb_printf(&sb, "%d-%s", 42, "end"), 0);
  // Two quotes, 10000 letters and the six characters of "42-end" make 10008. The capacity
  // therefore has to double twice, from 4096 through 8192 to 16384.
  EXPECT_EQ(sb.len, 2 + big.size() + 6);
  EXPECT_EQ(sb.cap, 16384u);  // 4096 doubled until the text fits
  EXPECT_EQ(std::string(sb.data + sb.len - 6), "42-end");
  sb_free(&sb);
}

// Restores the process-wide fault switch and its two environment variables after each test.
// TearDown also runs after a failed ASSERT, so one failure does not spread to the tests that
// follow.
class BackupFaultSwitchTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"backup-fault"};
  void TearDown() override {
    unsetenv("OBRIDB_FAULT_BACKUP_FAIL_AT_OP");
    unsetenv("OBRIDB_FAULT_BACKUP_KILL_AT_OP");
    backup_fault_arm(BackupFaultMode::OFF, 0);
  }
};

// Follows the operation count step by step: making a directory, opening for writing, writing,
// syncing and renaming each take one number.
TEST_F(BackupFaultSwitchTest, OnlyTheNthOperationFailsAndReadsAreNotCounted) {
  backup_fault_arm(BackupFaultMode::FAIL, 3);
  EXPECT_EQ(backup_mkdir(dir.file("one").c_str(), 0755), 0);                            // 1
  int fd = backup_open(dir.file("one/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);  // 2
  ASSERT_GE(fd, 0);
  int rd = backup_open(dir.file("one/f").c_str(), O_RDONLY, 0);  // a read-only open is not counted
  ASSERT_GE(rd, 0);
  close(rd);
  // Cleared first, so the EIO below can only come from the refused write.
  errno = 0;
  EXPECT_EQ(write_all_fd(fd, "abc", 3), -1);  // 3
  EXPECT_EQ(errno, EIO);
  // The refused write must leave the file empty: the fault acts before the data is written, not
  // after.
  EXPECT_EQ(programtest::slurp(dir.file("one/f")), "");
  EXPECT_EQ(write_all_fd(fd, "de", 2), 0);  // 4: the later ones run
  EXPECT_EQ(backup_sync_fd(fd), 0);         // 5
  close(fd);
  EXPECT_EQ(backup_rename(dir.file("one/f").c_str(), dir.file("one/g").c_str()), 0);  // 6
  EXPECT_EQ(programtest::slurp(dir.file("one/g")), "de");
  EXPECT_EQ(backup_fault_ops(), 6u);
  // A tree removal stops at its first refused step and leaves the rest.
  backup_fault_arm(BackupFaultMode::FAIL, 1);
  // Arming restarted the count, so the first unlink inside the tree is refused and "one" stays
  // with its file. The second call runs under the same arming, where number 1 is already spent,
  // and succeeds.
  EXPECT_EQ(remove_tree(dir.file("one").c_str()), -1);
  EXPECT_EQ(access(dir.file("one/g").c_str(), F_OK), 0);
  EXPECT_EQ(remove_tree(dir.file("one").c_str()), 0);
  EXPECT_EQ(access(dir.file("one").c_str(), F_OK), -1);
  EXPECT_EQ(backup_fault_ops(), 3u);  // one refused unlink, then the unlink and the rmdir
}

// Each case runs in its own child process, because a kill ends the process that hits it and the
// settings are read once per process.
TEST_F(BackupFaultSwitchTest, TheEnvironmentIsReadOnceAndKillEndsTheProcessBeforeItsOperation) {
  struct Case {
    const char* fail;
    const char* kill;
    // The child's exit status and the directories left on disk must both agree with this count,
    // except after a kill, when only the disk can tell.
    int made;  // how many of the directories d1..d3 exist at the end
    bool killed;
  };
  // Failing at 2 skips d2 alone and leaves two directories; killing at 3 also leaves two. With
  // fail 1 and kill 2, d1 exists, so the fail setting is dropped entirely rather than combined.
  // Zero and numbers with stray letters switch nothing on, and all three directories appear.
  const Case cases[] = {
      {"2", nullptr, 2, false},  {nullptr, "3", 2, true},  {"1", "2", 1, true},  // kill wins over fail
      {"x2", nullptr, 3, false}, {"0", nullptr, 3, false}, {"2x", nullptr, 3, false},
  };
  for (const Case& c : cases) {
    std::string base = dir.file(std::string("case") + (c.fail ? c.fail : "-") + (c.kill ? c.kill : "-"));
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.fail != nullptr) setenv("OBRIDB_FAULT_BACKUP_FAIL_AT_OP", c.fail, 1);
      if (c.kill != nullptr) setenv("OBRIDB_FAULT_BACKUP_KILL_AT_OP", c.kill, 1);
      // Forgets what the parent process had already set or read, so the child's first operation
      // looks at the variables just set.
      backup_fault_reset();
      int made = 0;
      for (int i = 1; i <= 3; i++) {
        if (backup_mkdir((base + "/d" + std::to_string(i)).c_str(), 0755) == 0) made++;
        // Changing the environment later changes nothing: it was read at the first operation.
        setenv("OBRIDB_FAULT_BACKUP_KILL_AT_OP", "1", 1);
      }
      // The count travels back as the exit status, and _exit skips the test runner's own shutdown
      // in the child.
      _exit(made);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    int made = 0;
    // Counted again from the parent, since a killed child reports nothing.
    for (int i = 1; i <= 3; i++)
      made += access((base + "/d" + std::to_string(i)).c_str(), F_OK) == 0;
    EXPECT_EQ(made, c.made) << base;
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status)) << base;
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << base;
      EXPECT_EQ(WEXITSTATUS(status), c.made);
    }
  }
}

}  // namespace
