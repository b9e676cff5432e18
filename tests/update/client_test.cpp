// tests/update/client_test.cpp: the software-update client against a signed repository
// served over loopback, with an installer that records its call.
#include "archive_maker.h"
#include "support/file_text.h"
#include "private_mounts.h"

#include "scenario.h"

#include "update/client.h"
#include "update/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace update {
namespace {

using tuf_test::Json;
using tuf_test::Scenario;
using update_test::Entry;
using Kind = update_test::Entry::Kind;
using ::testing::HasSubstr;

using test_support::read_file;

// Packs `entries` through a file, since make_archive writes to a path, and returns the bytes for
// add_release. The file is removed again, so the fixed name can serve the next call in the same
// scratch directory.
std::string archive_bytes(const std::filesystem::path& scratch,
                          const std::vector<Entry>& entries) {
  const auto file = scratch / "made.tar.gz";
  update_test::make_archive(file, entries);
  std::string bytes = read_file(file);
  std::filesystem::remove(file);
  return bytes;
}

// Makes the edited targets document visible to a client. The scenario has already published
// version 1 of these roles, and a TUF client takes a role as new only when its version rises: the
// first call here takes all three to 2. The bumps must come before publish(), which signs the
// documents as they then stand. Root has not changed and is not written again.
void publish_next(Scenario& s) {
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
  s.repo.publish();
}

// What the installer was asked to do, copied so that it can be checked after the call. The
// defaults for `purge` and `exclude` are the reverse of what the download test expects, so a field
// that was not filled from the request would fail there.
struct InstallerCall {
  std::filesystem::path src_dir, dst_dir;
  bool purge = true;
  // An empty list differs from no list: the test checks whether a value is present, not whether
  // the list is empty.
  std::optional<std::vector<std::filesystem::path>> exclude{std::vector<std::filesystem::path>{}};
  NamedOptions options;
  std::vector<std::string> files;  // what src_dir held when the installer ran
};

// A request in which only the options are set. Source and destination stay at their defaults, so
// the paths the recorder sees later were filled in by the client.
InstallRequest with_options(NamedOptions options) {
  InstallRequest request;
  request.options = std::move(options);
  return request;
}

// Stands in for the real installer. The callable captures `this`, so the recorder must stay in
// place and outlive it. Calls add up over every installer() taken from one recorder, which lets a
// test count two runs.
struct Recorder {
  std::vector<InstallerCall> calls;
  Installer installer() {
    return [this](const InstallRequest& request) {
      // The values go in by position, so their order must follow the fields of InstallerCall;
      // `keep` lands in `exclude`.
      InstallerCall call{request.source, request.destination, request.purge, request.keep,
                         request.options, {}};
      // Listed during the call, so it shows that the release was already unpacked when the
      // installer started.
      for (const auto& entry : std::filesystem::directory_iterator(request.source))
        call.files.push_back(entry.path().filename().string());
      // directory_iterator gives no fixed order, while the test compares the names in sequence.
      std::sort(call.files.begin(), call.files.end());
      calls.push_back(call);
    };
  }
};

// A served repository with clients for it. A test calls add_release, then publish_next(s), then
// works with client(). The clients' debug callback captures `this`, so the object must outlive
// them and must not move.
struct UpdateScenario {
  Scenario s;
  std::vector<std::string> debug_lines;

  // The default of 6.0 makes a 6.1 release newer, and 5.9 or 6.0 not. The server's URL already
  // ends in a slash, so the directory names are appended without one.
  Client client(const std::string& current = "6.0") {
    ClientSettings settings{"Quillhold",
                            s.scratch.path() / "install",
                            current,
                            s.metadata_dir,
                            s.server->url() + "metadata/",
                            s.target_dir,
                            s.server->url() + "targets/",
                            false};
    ClientOptions options;
    options.debug = [this](const std::string& line) { debug_lines.push_back(line); };
    return Client(settings, options);
  }
  // Version "6.1" becomes the target Quillhold-6.1.tar.gz, the name pattern that newest_release
  // looks for. The content may be any bytes, as a check reads only metadata. The listing reaches
  // clients only after publish_next.
  void add_release(const std::string& version, const std::string& archive,
                   const Json& custom = nullptr) {
    s.repo.add_target("Quillhold-" + version + ".tar.gz", archive, "targets", custom);
  }
};

// Offered the newest release, the client fails to apply it with an error that holds `error`,
// and no installer is called.
void expect_failed_update_without_installer(UpdateScenario& u, const std::string& error) {
  // The check itself must succeed, because the release is properly signed and its fault shows only
  // on download or unpacking. The ASSERT leaves this helper alone; the calling test goes on with
  // its own checks.
  auto client = u.client();
  auto release = client.check_for_updates(std::nullopt);
  ASSERT_TRUE(release);
  Recorder recorder;
  // Only Error is caught. Another exception type escapes, and gtest reports it as a failure of the
  // test.
  try {
    client.download_and_apply(*release, true, {}, {}, recorder.installer());
    ADD_FAILURE() << "no failure";
  } catch (const Error& failure) {
    EXPECT_THAT(failure.what(), HasSubstr(error));
  }
  EXPECT_TRUE(recorder.calls.empty());
}

// Runs the selection on a plain list, with no server. Without a channel, pre-releases are passed
// over, so 6.0 gets 6.1. Channel "b" admits release candidates too, and numbers compare as
// numbers: 6.10rc1 beats 6.2b1 because 10 is above 2. A pre-release comes before its final
// version, so 6.10 is not offered 6.10rc1, nor 7.0 offered 7.0a1.
TEST(UpdateClient, NewestReleaseAboveTheCurrentVersionOnEachChannel) {
  auto target = [](std::string path) {
    tuf::TargetInfo info;
    info.path = std::move(path);
    return info;
  };
  const std::vector<tuf::TargetInfo> targets = {
      target("Quillhold-5.9.tar.gz"),   target("Quillhold-6.0.tar.gz"),
      target("Quillhold-6.1.tar.gz"),   target("Quillhold-6.10rc1.tar.gz"),
      target("Quillhold-6.2b1.tar.gz"), target("Quillhold-7.0a1.tar.gz"),
      target("Quillhold-latest.tar.gz"), target("Other-9.0.tar.gz"),
      target("Quillhold-8.0.zip"),      target("dir/Quillhold-9.0.tar.gz")};
  struct Case {
    std::string current;
    std::optional<std::string> channel;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"6.0", std::nullopt, "6.1"}, {"6.0", "rc", "6.10rc1"}, {"6.0", "b", "6.10rc1"},
      {"6.0", "a", "7.0a1"},        {"6.1", std::nullopt, std::nullopt},
      {"6.10", "b", std::nullopt},  {"7.0", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " on " + c.channel.value_or("no channel"));
    std::vector<std::string> debug;
    auto found = newest_release(targets, "Quillhold", *parse_version(c.current), c.channel,
                                [&](const std::string& line) { debug.push_back(line); });
    EXPECT_EQ(found ? std::optional<std::string>(found->version.text) : std::nullopt,
              c.expected);
    // Exactly one line is expected. "latest" has the right prefix and suffix but no readable
    // version, so it is reported; the other product, the .zip and the name in a subdirectory are
    // skipped silently.
    EXPECT_THAT(debug, ::testing::ElementsAre(HasSubstr("Quillhold-latest.tar.gz")));
  }
}

// A release equal to the current version does not count as newer. The target directory stays empty
// because the check stops at metadata.
TEST(UpdateClient, NoNewerVersionDownloadsNothing) {
  UpdateScenario u;
  u.add_release("5.9", "old");
  u.add_release("6.0", "same");
  publish_next(u.s);
  auto client = u.client();
  EXPECT_FALSE(client.check_for_updates(std::nullopt));
  EXPECT_TRUE(u.s.target_files().empty());
}

TEST(UpdateClient, DownloadsUnpacksAndHandsTheReleaseToTheInstaller) {
  UpdateScenario u;
  const std::string archive = archive_bytes(
      u.s.scratch.path(), {{"main", Kind::FILE, "new main", 0755}, {"root.json", Kind::FILE, "{}"}});
  u.add_release("6.1", archive, {{"changes", {"one", "two"}}});
  publish_next(u.s);
  auto client = u.client();
  auto release = client.check_for_updates(std::nullopt);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version.text, "6.1");
  EXPECT_EQ(release->custom, (Json{{"changes", {"one", "two"}}}));

  Recorder recorder;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // The second argument is the user's confirmation; the test further down passes false.
  client.download_and_apply(
      *release, true, [&](std::uint64_t done, std::uint64_t all) { progress.emplace_back(done, all); },
      with_options({{"log_file_name", "install.log"}}), recorder.installer());
  ASSERT_EQ(recorder.calls.size(), 1u);
  const InstallerCall& call = recorder.calls[0];
  // The archive is unpacked beside itself, in a directory named after it without ".tar.gz".
  EXPECT_EQ(call.src_dir, u.s.target_dir / "Quillhold-6.1");
  EXPECT_EQ(call.dst_dir, u.s.scratch.path() / "install");
  EXPECT_FALSE(call.purge);
  EXPECT_FALSE(call.exclude);
  EXPECT_EQ(call.options.dump(), R"({"log_file_name":"install.log"})");
  EXPECT_THAT(call.files, ::testing::ElementsAre("main", "root.json"));
  ASSERT_FALSE(progress.empty());
  const std::pair<std::uint64_t, std::uint64_t> all{archive.size(), archive.size()};
  EXPECT_EQ(progress.back(), all);

  // A second run finds the archive cached: no request, and the progress still ends at 100%.
  u.s.take_requests();
  // The request log and the progress list still hold the first run, so both are emptied. The
  // recorder is not, hence two calls below.
  progress.clear();
  client.download_and_apply(*release, true,
                            [&](std::uint64_t done, std::uint64_t all) { progress.emplace_back(done, all); },
                            {}, recorder.installer());
  EXPECT_EQ(recorder.calls.size(), 2u);
  EXPECT_TRUE(u.s.take_requests().empty());
  EXPECT_EQ(progress.size(), 1u);
}

// Each case publishes a release with valid signatures that fails at a different step: the hash
// check of the download, an entry's path, or the gzip layer. A fresh scenario for each keeps one
// case's cached files from the next.
TEST(UpdateClient, NothingReachesTheInstallerWhenTheReleaseIsBad) {
  struct Case {
    std::string name;
    std::function<void(UpdateScenario&)> publish;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"archive tampered on the server",
       [](UpdateScenario& u) {
         u.add_release("6.1", archive_bytes(u.s.scratch.path(), {{"main", Kind::FILE, "good"}}));
         publish_next(u.s);
         // Replaced after signing, so the metadata still carries the hash of the "good" archive
         // while the server sends other bytes. The temporary stream closes at the end of the
         // statement, before any client reads the file.
         std::ofstream(u.s.repo.targets_dir() / "Quillhold-6.1.tar.gz", std::ios::binary)
             << archive_bytes(u.s.scratch.path(), {{"main", Kind::FILE, "evil"}});
       },
       "could not be downloaded"},
      {"archive with a path-escaping entry",
       [](UpdateScenario& u) {
         u.add_release("6.1", archive_bytes(u.s.scratch.path(), {{"main", Kind::FILE, "x"},
                                                                 {"../escape", Kind::FILE, "x"}}));
         publish_next(u.s);
       },
       "refused"},
      {"archive that is not gzip",
       [](UpdateScenario& u) {
         // Length and hash match, as this text is what was signed. The download therefore succeeds
         // and the unpack fails, with the archive named in the error.
         u.add_release("6.1", "plain text");
         publish_next(u.s);
       },
       "Quillhold-6.1.tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario u;
    c.publish(u);
    expect_failed_update_without_installer(u, c.error);
    EXPECT_FALSE(std::filesystem::exists(u.s.target_dir / "Quillhold-6.1"));
    EXPECT_FALSE(std::filesystem::exists(u.s.scratch.path() / "escape"));
  }
}

// A full disk under the update cache: the unpack fails, no installer runs, and
// the failure reaches the caller, which logs it as a failed update.
TEST(UpdateClient, AFullCacheDiskFailsTheUpdateBeforeAnyInstaller) {
  // Root is checked first because the rerun through `unshare` needs it. In the outer run the next
  // line returns false once the inner run has ended, and its failure is already recorded.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (!update_test::in_private_mount_namespace()) return;
  UpdateScenario u;
  u.add_release("6.1", archive_bytes(u.s.scratch.path(),
                                     {{"main", Kind::FILE, update_test::compressible(6 << 20)}}));
  publish_next(u.s);
  // Mounted only after publishing, so that just the client's target directory is small. The
  // compressed archive fits in 2 MiB; the 6 MiB `main` inside it does not. Declared after `u`, it
  // is unmounted before the scratch directory goes.
  update_test::Tmpfs disk(u.s.target_dir, 2 << 20);
  expect_failed_update_without_installer(u, "No space left on device");
  // The downloaded archive stays cached; the half-unpacked directory does not.
  EXPECT_THAT(u.s.target_files(), ::testing::ElementsAre("Quillhold-6.1.tar.gz"));
}

// Declining is no error: the call returns normally, having fetched nothing.
TEST(UpdateClient, ADeclinedConfirmationDownloadsNothing) {
  UpdateScenario u;
  u.add_release("6.1", archive_bytes(u.s.scratch.path(), {{"main", Kind::FILE, "x"}}));
  publish_next(u.s);
  auto client = u.client();
  auto release = client.check_for_updates(std::nullopt);
  ASSERT_TRUE(release);
  Recorder recorder;
  client.download_and_apply(*release, false, {}, {}, recorder.installer());
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(u.s.target_files().empty());
}

TEST(UpdateClient, RefusesMissingAddressesAndAnUnknownChannel) {
  UpdateScenario u;
  ClientSettings settings{"Quillhold", "/x", "6.0", u.s.metadata_dir, "", u.s.target_dir, "t", false};
  EXPECT_THROW(Client(settings, {}), Error);
  // With the empty address replaced, the next throw can only come from the version "six", which
  // does not parse.
  settings.metadata_base_url = "m";
  settings.current_version = "six";
  EXPECT_THROW(Client(settings, {}), Error);
  auto client = u.client();
  // A wrong channel is the caller's mistake and has its own exception type; the valid names used
  // above are "rc", "b" and "a".
  EXPECT_THROW(client.check_for_updates("beta"), std::invalid_argument);
}

}  // namespace
}  // namespace update
