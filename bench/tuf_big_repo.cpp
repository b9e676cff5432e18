// bench/tuf_big_repo.cpp: writes a repository with one target of a given size, for the
// download benchmark, optionally beside many more listed targets (no files behind them).
// Usage: tuf_big_repo DIR MEGABYTES [LISTED_TARGETS]
#include "repo_builder.h"

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: tuf_big_repo DIR MEGABYTES [LISTED_TARGETS]\n";
    return 1;
  }
  try {
    tuf_test::RepoBuilder repo(argv[1], true);
    repo.publish_root();
    std::string content(std::stoul(argv[2]) * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    repo.add_target("big.bin", content);
    const int listed = argc == 4 ? std::stoi(argv[3]) : 0;
    tuf_test::Json& targets = repo.signed_of("targets")["targets"];
    for (int i = 0; i < listed; ++i) {
      targets["releases/quillhold-" + std::to_string(i) + ".tar.gz"] = {
          {"length", 1000000 + i},
          {"hashes", {{"sha256", std::string(64, "0123456789abcdef"[i % 16])}}},
          {"custom", {{"version", std::to_string(i)}}}};
    }
    repo.bump("targets");
    repo.bump("snapshot");
    repo.bump("timestamp");
    repo.publish();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tuf_big_repo: " << error.what() << '\n';
  }
  return 1;
}
