// tests/tuf/interop/make_repo.cpp: writes a repository signed by our code for tuf-js.
// Usage: tuf_make_repo DIR. Consistent snapshots, every key type, a root rotation and a
// delegation; prints nothing on success.
#include "repo_builder.h"

#include <exception>
#include <iostream>

namespace {

void build(const std::filesystem::path& dir) {
  tuf_test::RepoBuilder repo(dir, true);
  repo.publish_root();
  // Rotate to version 2 with one key of each type on the top-level roles.
  const tuf::SigningKey* old_root = repo.signers("root")[0];
  const tuf::SigningKey& root = repo.new_key(tuf::KeyType::ED25519);
  const tuf::SigningKey& targets = repo.new_key(tuf::KeyType::RSA);
  const tuf::SigningKey& snapshot = repo.new_key(tuf::KeyType::ECDSA_P256);
  // Not nistp384: tuf-js verifies every ECDSA signature with SHA-256, while the scheme
  // ecdsa-sha2-nistp384 (as we implement it) hashes with SHA-384.
  const tuf::SigningKey& timestamp = repo.new_key(tuf::KeyType::ECDSA_P256);
  for (const char* role : {"root", "targets", "snapshot", "timestamp"}) {
    repo.signed_of("root")["roles"][role]["keyids"] = tuf_test::Json::array();
  }
  repo.add_root_key("root", root);
  repo.add_root_key("targets", targets);
  repo.add_root_key("snapshot", snapshot);
  repo.add_root_key("timestamp", timestamp);
  repo.bump("root");
  repo.signers("root") = {old_root, &root};
  repo.publish_root();
  repo.signers("root") = {&root};
  repo.signers("targets") = {&targets};
  repo.signers("snapshot") = {&snapshot};
  repo.signers("timestamp") = {&timestamp};

  const tuf::SigningKey& delegate = repo.new_key(tuf::KeyType::ED25519);
  repo.delegate("targets", "team", {{"paths", {"team/*"}}}, true, {&delegate});
  repo.add_target("hello.txt", "hello from quillhold\n", "targets",
                  {{"changes", {"first", "second"}}});
  repo.add_target("team/tool.bin", std::string(100000, 'x'), "team");
  repo.bump("targets");
  repo.bump("snapshot");
  repo.bump("timestamp");
  repo.publish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tuf_make_repo DIR\n";
    return 1;
  }
  try {
    build(argv[1]);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tuf_make_repo: " << error.what() << '\n';
  }
  return 1;
}
