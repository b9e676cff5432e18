// tuf/target_download.cpp: streaming, hashing and placing of target files.
#include "tuf/target_download.h"

#include "tuf/error.h"
#include "tuf/hashing.h"
#include "tuf/naming.h"
#include "tuf/parallel_digests.h"
#include "tuf/store.h"

#include "files/long_path.h"
#include "files/temp_file.h"
#include "files/utf8.h"

#include <exception>
#include <fstream>
#include <map>
#include <vector>

namespace tuf {
namespace {

// The name of every download's temporary file begins with this.
constexpr std::string_view TEMP_PREFIX = "quillhold-tuf-";

// Rejects a target that lists any hash algorithm is_known_hash() does not know. It runs before
// hashers are built or a request is made, so the error names the target.
void check_algorithms(const TargetInfo& info) {
  for (const auto& [algorithm, digest] : info.hashes) {
    if (!is_known_hash(algorithm)) {
      throw Error("target \"" + info.path + "\": unknown hash algorithm \"" + algorithm + "\"");
    }
  }
}

std::map<std::string, Hasher> hashers_for(const TargetInfo& info) {
  std::map<std::string, Hasher> hashers;
  // The first argument is the map key, the second constructs the Hasher in place.
  for (const auto& [algorithm, digest] : info.hashes) hashers.emplace(algorithm, algorithm);
  return hashers;
}

void check_digests(std::map<std::string, Hasher>& hashers, const TargetInfo& info) {
  for (auto& [algorithm, hasher] : hashers) {
    // The hashers were built from these same entries, so at() finds each algorithm. The comparison
    // is of exact text, hence the listed digest has to be lower-case hex.
    if (hasher.hex_digest() != info.hashes.at(algorithm)) {
      throw Error("target \"" + info.path + "\": " + algorithm +
                  " hash differs from the listed one");
    }
  }
}

}  // namespace

std::filesystem::path local_target_path(const std::filesystem::path& target_dir,
                                        const TargetInfo& info) {
  const std::string name = percent_encode(info.path);
  // The limit applies to the encoded name, where each "/" takes three bytes: a path of 200 bytes
  // with 30 slashes becomes 260 and is refused.
  if (name.empty() || name == "." || name == ".." || name.size() > 255) {
    throw Error("target \"" + info.path + "\": no valid local file name");
  }
  return target_dir / name;
}

std::optional<std::filesystem::path> cached_target(const std::filesystem::path& target_dir,
                                                   const TargetInfo& info) {
  std::error_code error;
  const std::filesystem::path path = local_target_path(target_dir, info);
  // The cheap checks come first, so a file of the wrong size is never read. `error` is tested last
  // because file_size() sets it as well.
  if (!std::filesystem::is_regular_file(files::long_path(path), error) ||
      std::filesystem::file_size(files::long_path(path), error) != info.length || error) {
    return std::nullopt;
  }
  try {
    check_algorithms(info);
    auto hashers = hashers_for(info);
    std::ifstream in(files::long_path(path), std::ios::binary);
    std::vector<char> buffer(1 << 16);
    // The last read usually comes up short and fails the stream, yet its bytes count, hence the
    // gcount() test. A file of 70000 bytes gives chunks of 65536 and 4464, then a read of 0 ends
    // the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
      std::string_view chunk(buffer.data(), static_cast<std::size_t>(in.gcount()));
      for (auto& [algorithm, hasher] : hashers) hasher.update(chunk);
    }
    if (in.bad()) return std::nullopt;
    check_digests(hashers, info);
  } catch (const Error&) {
    return std::nullopt;
  }
  return path;
}

std::string remote_target_name(const TargetInfo& info, bool consistent_snapshot) {
  if (!consistent_snapshot) return encode_target_path(info.path);
  check_algorithms(info);
  if (info.hashes.empty()) throw Error("target \"" + info.path + "\": lists no hashes");
  // std::map sorts its keys, so "sha256" comes before "sha512".
  const std::string& digest = info.hashes.begin()->second;
  std::size_t slash = info.path.rfind('/');
  // `dir` keeps its trailing slash: "a/b/app.bin" with digest "ab12" splits into "a/b/" and
  // "app.bin" and gives "a/b/ab12.app.bin".
  std::string dir = slash == std::string::npos ? "" : info.path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
  return encode_target_path(dir + digest + "." + base);
}

std::filesystem::path fetch_target(const Fetcher& fetcher, const std::string& target_base_url,
                                   bool consistent_snapshot,
                                   const std::filesystem::path& target_dir,
                                   const std::filesystem::path& download_dir,
                                   const TargetInfo& info, const ProgressCallback& progress) {
  // Needed although cached_target() checks too: there an unknown algorithm only reads as a cache
  // miss, and the download would go on.
  check_algorithms(info);
  const std::filesystem::path destination = local_target_path(target_dir, info);
  if (auto cached = cached_target(target_dir, info)) return *cached;
  const std::string url = target_base_url + remote_target_name(info, consistent_snapshot);
  try {
    files::TempFile temp(download_dir, std::string(TEMP_PREFIX));
    // The digests are computed on threads of their own while the transfer goes on.
    ParallelDigests digests(info.hashes);
    std::uint64_t received = 0;
    auto result = fetcher.fetch(url, info.length, [&](std::string_view chunk) {
      temp.write(chunk);
      digests.update(chunk);
      // Counted here for both the progress report and the length check after the transfer.
      received += chunk.size();
      if (progress) progress(received, info.length);
    }, Fetcher::Kind::TARGET);
    if (result == Fetcher::Result::NOT_FOUND) {
      throw Error(url + ": target not found on the server");
    }
    // A transfer that ends early is reported as a wrong length, which says more than the hash
    // mismatch it would also cause.
    if (received != info.length) {
      throw Error(url + ": received " + std::to_string(received) + " bytes, target length is " +
                  std::to_string(info.length));
    }
    // Asked for only after the last chunk has been passed on, since the digests must cover the
    // whole file.
    for (const auto& [algorithm, digest] : digests.digests()) {
      if (digest != info.hashes.at(algorithm)) {
        throw Error("target \"" + info.path + "\": " + algorithm +
                    " hash differs from the listed one");
      }
    }
    // Not synced: a cached target is checked against its length and hashes before every
    // use, so a copy that a crash left incomplete is fetched again.
    temp.finish(0600, files::Sync::NO);
    std::error_code error;
    std::filesystem::create_directories(files::long_path(target_dir), error);
    if (error) throw Error(target_dir.string() + ": cannot create: " + error.message());
    // Comes last, once length and hashes have matched, so unverified bytes never appear under the
    // target's name.
    temp.move_to(destination);
  } catch (const files::Error&) {
    std::throw_with_nested(Error(url + ": cannot store the download"));
  }
  return destination;
}

void remove_temporary_downloads(const std::filesystem::path& download_dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(files::long_path(download_dir), error);
  // No directory means no download has left anything behind; other errors skip the loop and are
  // reported at the end.
  if (error == std::errc::no_such_file_or_directory) return;
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    std::error_code ignored;
    // Files without the prefix and directories are left alone, as the directory may hold other
    // things.
    if (!files::utf8_text(path.filename()).starts_with(TEMP_PREFIX) ||
        entries->is_directory(ignored)) {
      continue;
    }
    // Kept apart from `error`, which belongs to the iteration and decides whether the loop goes
    // on. A file that has vanished meanwhile sets no error.
    std::error_code removing;
    std::filesystem::remove(path, removing);
    if (removing) {
      throw Error(files::utf8_text(path) + ": cannot remove an abandoned download: " +
                  removing.message());
    }
  }
  // Reached with an error when the directory could not be opened or a later increment failed, so a
  // partial listing does not pass as a complete cleanup.
  if (error) throw Error(files::utf8_text(download_dir) + ": cannot list: " + error.message());
}

}  // namespace tuf
