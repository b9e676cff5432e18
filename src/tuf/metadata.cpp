// tuf/metadata.cpp: strict readers of the metadata members this client relies on.
#include "tuf/metadata.h"

#include "tuf/canonical_json.h"
#include "tuf/error.h"
#include "tuf/strict_json.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace tuf {
namespace {

// Turns received JSON text into typed metadata and checks its signatures. parse_envelope reads the
// outer document, keeps the "signed" value and derives canonical text from it; verify_threshold
// checks signatures over that text, while parse_root and its siblings turn the same value into a
// struct. They share small readers that fetch a member and check its type. A failed check throws
// tuf::Error, so a caller never receives a half-filled struct. The `what` argument prefixes error
// messages and gains detail as parsing goes deeper. Some readers return references into the parsed
// JSON, which must outlive them.
const Json& member(const Json& object, const char* name, const std::string& what) {
  auto it = object.find(name);
  if (it == object.end()) throw Error(what + ": missing \"" + name + "\"");
  return *it;
}

const Json& object_member(const Json& object, const char* name, const std::string& what) {
  const Json& value = member(object, name, what);
  if (!value.is_object()) throw Error(what + ": \"" + name + "\" must be an object");
  return value;
}

const std::string& string_member(const Json& object, const char* name,
                                 const std::string& what) {
  const Json& value = member(object, name, what);
  if (!value.is_string()) throw Error(what + ": \"" + name + "\" must be a string");
  return value.get_ref<const std::string&>();
}

// The value must be stored as an unsigned integer, so a negative number or a floating-point one is
// refused rather than converted. The type test comes first, because get() on a string or an object
// would throw the JSON library's own exception instead of tuf::Error.
std::uint64_t uint_member(const Json& object, const char* name, const std::string& what,
                          std::uint64_t minimum) {
  const Json& value = member(object, name, what);
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() < minimum) {
    throw Error(what + ": \"" + name + "\" must be an integer of at least " +
                std::to_string(minimum) + ", not " + value.dump());
  }
  return value.get<std::uint64_t>();
}

bool bool_member(const Json& object, const char* name, const std::string& what) {
  const Json& value = member(object, name, what);
  if (!value.is_boolean()) throw Error(what + ": \"" + name + "\" must be true or false");
  return value.get<bool>();
}

std::vector<std::string> string_list(const Json& object, const char* name,
                                     const std::string& what) {
  const Json& value = member(object, name, what);
  if (!value.is_array()) throw Error(what + ": \"" + name + "\" must be an array");
  std::vector<std::string> result;
  for (const Json& item : value) {
    if (!item.is_string()) throw Error(what + ": \"" + name + "\" must hold strings only");
    result.push_back(item.get<std::string>());
  }
  return result;
}

// Neither the algorithm names nor the form of the digests is checked here; both are kept as
// listed, apart from the case of the digest.
std::map<std::string, std::string> parse_hashes(const Json& value, const std::string& what) {
  if (!value.is_object()) throw Error(what + ": \"hashes\" must be an object");
  std::map<std::string, std::string> hashes;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) throw Error(what + ": hash \"" + it.key() + "\" not a string");
    std::string digest = it.value().get<std::string>();
    // Hasher produces lower-case hex, so digests are lowered once here and can then be compared as
    // plain strings. The lambda takes unsigned char because std::tolower is undefined for negative
    // values.
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    hashes[it.key()] = digest;
  }
  return hashes;
}

// Checks "_type" before the other members, so that a document of another role is refused under
// that name and not for some member it happens to lack.
Common parse_common(const Json& signed_part, const char* type, const std::string& what) {
  if (!signed_part.is_object()) throw Error(what + ": \"signed\" must be an object");
  const std::string& actual_type = string_member(signed_part, "_type", what);
  if (actual_type != type) {
    throw Error(what + ": \"_type\" is \"" + actual_type + "\", expected \"" + type + "\"");
  }
  const std::string& spec_version = string_member(signed_part, "spec_version", what);
  std::size_t dots = static_cast<std::size_t>(
      std::count(spec_version.begin(), spec_version.end(), '.'));
  bool digits_and_dots = !spec_version.empty() &&
      spec_version.find_first_not_of("0123456789.") == std::string::npos &&
      spec_version.find("..") == std::string::npos && spec_version.front() != '.' &&
      spec_version.back() != '.';
  if (!digits_and_dots || (dots != 1 && dots != 2) ||
      spec_version.substr(0, spec_version.find('.')) != "1") {
    throw Error(what + ": unsupported \"spec_version\" \"" + spec_version + "\"");
  }
  Common common;
  common.version = uint_member(signed_part, "version", what, 1);
  common.expires_text = string_member(signed_part, "expires", what);
  // The original text is kept beside the parsed time, so messages can show the expiry as the
  // document wrote it.
  auto expires = parse_utc_time(common.expires_text);
  if (!expires) throw Error(what + ": malformed \"expires\" \"" + common.expires_text + "\"");
  common.expires = *expires;
  return common;
}

Role parse_role(const Json& value, const std::string& what) {
  if (!value.is_object()) throw Error(what + ": a role must be an object");
  Role role;
  // Repeated key ids are accepted here; verify_threshold puts them in a set, so a repeat adds
  // nothing.
  role.keyids = string_list(value, "keyids", what);
  // The minimum of 1 matters: with a threshold of 0, verify_threshold would accept a document that
  // has no valid signature at all.
  role.threshold = uint_member(value, "threshold", what, 1);
  return role;
}

// Keys are stored under the ids the document gives them. Two ids may name the same key;
// verify_threshold settles that through identity(). A key that from_json refuses by throwing ends
// the parse of the whole document.
std::map<std::string, PublicKey> parse_keys(const Json& value, const std::string& what) {
  if (!value.is_object()) throw Error(what + ": \"keys\" must be an object");
  std::map<std::string, PublicKey> keys;
  for (auto it = value.begin(); it != value.end(); ++it) {
    keys.emplace(it.key(), PublicKey::from_json(it.value(), what + ": key " + it.key()));
  }
  return keys;
}

// "length" and "hashes" are optional. An absent length stays nullopt, which differs from a listed
// length of 0; absent hashes and an empty "hashes" object both give an empty map.
MetaFile parse_meta_file(const Json& value, const std::string& what) {
  if (!value.is_object()) throw Error(what + ": must be an object");
  MetaFile file;
  file.version = uint_member(value, "version", what, 1);
  if (value.contains("length")) file.length = uint_member(value, "length", what, 0);
  if (value.contains("hashes")) file.hashes = parse_hashes(value.at("hashes"), what);
  return file;
}

bool is_top_level_role(const std::string& name) {
  return name == "root" || name == "timestamp" || name == "snapshot" || name == "targets";
}

DelegatedRole parse_delegated_role(const Json& value, const std::string& what) {
  DelegatedRole role;
  // parse_role also establishes that the value is an object, which the contains() calls below rely
  // on, so it has to run first.
  role.role = parse_role(value, what);
  role.name = string_member(value, "name", what);
  std::string where = what + ": role \"" + role.name + "\"";
  // A delegated role named "root" or "snapshot", for instance, would share its name with a
  // top-level role, so such names are refused along with the empty one. The comparison is
  // case-sensitive.
  if (role.name.empty() || is_top_level_role(role.name)) {
    throw Error(where + ": not a valid delegated role name");
  }
  role.terminating = bool_member(value, "terminating", where);
  bool has_paths = value.contains("paths");
  bool has_prefixes = value.contains("path_hash_prefixes");
  // The two flags are equal both when neither member is present and when both are, so this one
  // test covers the two bad cases. Presence alone counts: a "paths" member set to null passes here
  // and is then refused by string_list.
  if (has_paths == has_prefixes) {
    throw Error(where + ": needs exactly one of \"paths\" and \"path_hash_prefixes\"");
  }
  if (has_paths) role.paths = string_list(value, "paths", where);
  if (has_prefixes) role.path_hash_prefixes = string_list(value, "path_hash_prefixes", where);
  return role;
}

SuccinctRoles parse_succinct(const Json& value, const std::string& what) {
  SuccinctRoles succinct;
  succinct.role = parse_role(value, what);
  std::uint64_t bits = uint_member(value, "bit_length", what, 1);
  // The limit is tested on the 64-bit value, before the cast to unsigned could cut off high bits.
  // The accepted range is 1 to 32; a bit_length of 8, for example, stands for 256 roles.
  if (bits > 32) throw Error(what + ": \"bit_length\" must be 32 or less");
  succinct.bit_length = static_cast<unsigned>(bits);
  succinct.name_prefix = string_member(value, "name_prefix", what);
  return succinct;
}

// Reads the keys, then either the listed roles or the succinct form, never both. With the succinct
// form it returns early and leaves `roles` empty, so callers can tell the forms apart by whether
// `succinct` is set.
Delegations parse_delegations(const Json& value, const std::string& what) {
  std::string where = what + ": delegations";
  if (!value.is_object()) throw Error(where + " must be an object");
  Delegations delegations;
  delegations.keys = parse_keys(member(value, "keys", where), where);
  bool has_roles = value.contains("roles");
  bool has_succinct = value.contains("succinct_roles");
  if (has_roles == has_succinct) {
    throw Error(where + ": needs exactly one of \"roles\" and \"succinct_roles\"");
  }
  if (has_succinct) {
    delegations.succinct = parse_succinct(value.at("succinct_roles"), where);
    return delegations;
  }
  const Json& roles = value.at("roles");
  if (!roles.is_array()) throw Error(where + ": \"roles\" must be an array");
  std::set<std::string> names;
  for (const Json& item : roles) {
    if (!item.is_object()) throw Error(where + ": each role must be an object");
    DelegatedRole role = parse_delegated_role(item, where);
    // insert() reports false in .second when the name was already there. The set serves only this
    // test; the roles themselves go into a vector, which keeps the order in which the document
    // lists them.
    if (!names.insert(role.name).second) {
      throw Error(where + ": role \"" + role.name + "\" is listed twice");
    }
    delegations.roles.push_back(std::move(role));
  }
  return delegations;
}

TargetInfo parse_target(const std::string& path, const Json& value, const std::string& what) {
  std::string where = what + ": target \"" + path + "\"";
  if (!value.is_object()) throw Error(where + " must be an object");
  TargetInfo info;
  info.path = path;
  info.length = uint_member(value, "length", where, 0);
  info.hashes = parse_hashes(member(value, "hashes", where), where);
  // Unlike a MetaFile, a target must list at least one hash, since its content could not be
  // checked against an empty map. A length of 0 is valid and describes an empty file.
  if (info.hashes.empty()) throw Error(where + ": lists no hashes");
  auto custom = value.find("custom");
  // "custom" is carried along without any check of its type or content.
  if (custom != value.end()) info.custom = *custom;
  return info;
}

}  // namespace

// Reads only the outer layer; the members inside "signed" are left to the role parsers. An empty
// "signatures" array is accepted here and fails later in verify_threshold, whose threshold is at
// least 1 for a parsed role.
Envelope parse_envelope(std::string_view bytes, const std::string& what) {
  Json document = parse_strict_json(bytes, what);
  if (!document.is_object()) throw Error(what + ": metadata must be a JSON object");
  Envelope envelope;
  const Json& signatures = member(document, "signatures", what);
  if (!signatures.is_array()) throw Error(what + ": \"signatures\" must be an array");
  std::set<std::string> keyids;
  for (const Json& item : signatures) {
    if (!item.is_object()) throw Error(what + ": each signature must be an object");
    envelope.signatures.push_back(
        {string_member(item, "keyid", what), string_member(item, "sig", what)});
    // TUF 1.0: a keyid is unique in "signatures"; a document that repeats one is refused
    // as a whole, whatever the threshold.
    const std::string& keyid = envelope.signatures.back().keyid;
    if (!keyids.insert(keyid).second) {
      // The keyid is the server's text: shown only when it is short and plain hex.
      const bool plain = keyid.size() <= 64 && keyid.find_first_not_of("0123456789abcdef") ==
                                                   std::string::npos;
      throw Error(what + ": keyid " + (plain ? keyid + " " : std::string()) +
                  "appears more than once in \"signatures\"");
    }
  }
  // The envelope takes its own copy, because `document` ends with this function. The canonical
  // text is made from that same copy, so what the signatures cover and what the role parsers read
  // cannot differ.
  envelope.signed_part = object_member(document, "signed", what);
  envelope.canonical = canonical_json(envelope.signed_part);
  return envelope;
}

RootMeta parse_root(const Json& signed_part, const std::string& what) {
  RootMeta root;
  root.common = parse_common(signed_part, "root", what);
  root.keys = parse_keys(member(signed_part, "keys", what), what);
  const Json& roles = object_member(signed_part, "roles", what);
  // Roles beyond the four required ones are parsed and kept too, so a malformed extra role refuses
  // the whole document. The loop below then makes sure that the required four are present.
  for (auto it = roles.begin(); it != roles.end(); ++it) {
    root.roles[it.key()] = parse_role(it.value(), what + ": role \"" + it.key() + "\"");
  }
  for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
    if (root.roles.count(name) == 0) throw Error(what + ": no role \"" + name + "\"");
  }
  // When the member is absent, the struct's default of false stands; when present, it must be a
  // real boolean.
  if (signed_part.contains("consistent_snapshot")) {
    root.consistent_snapshot = bool_member(signed_part, "consistent_snapshot", what);
  }
  return root;
}

// Only the "snapshot.json" entry of "meta" is read and it must exist; other entries are ignored,
// even malformed ones.
TimestampMeta parse_timestamp(const Json& signed_part, const std::string& what) {
  TimestampMeta timestamp;
  timestamp.common = parse_common(signed_part, "timestamp", what);
  const Json& meta = object_member(signed_part, "meta", what);
  timestamp.snapshot = parse_meta_file(member(meta, "snapshot.json", what),
                                       what + ": meta \"snapshot.json\"");
  return timestamp;
}

// In contrast to the timestamp, each entry of "meta" is parsed, and one malformed entry refuses
// the document.
SnapshotMeta parse_snapshot(const Json& signed_part, const std::string& what) {
  SnapshotMeta snapshot;
  snapshot.common = parse_common(signed_part, "snapshot", what);
  const Json& meta = object_member(signed_part, "meta", what);
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    snapshot.meta[it.key()] = parse_meta_file(it.value(), what + ": meta \"" + it.key() + "\"");
  }
  return snapshot;
}

// Delegated roles use the "_type" "targets" as well, so this parser suits their documents as much
// as the top-level one. Without "delegations" the optional stays unset.
TargetsMeta parse_targets(const Json& signed_part, const std::string& what) {
  TargetsMeta targets;
  targets.common = parse_common(signed_part, "targets", what);
  const Json& list = object_member(signed_part, "targets", what);
  for (auto it = list.begin(); it != list.end(); ++it) {
    targets.targets[it.key()] = parse_target(it.key(), it.value(), what);
  }
  auto delegations = signed_part.find("delegations");
  if (delegations != signed_part.end()) {
    targets.delegations = parse_delegations(*delegations, what);
  }
  return targets;
}

// Signatures that do not count are skipped rather than refused: an id outside the role, an id
// without a key, or a signature that fails to verify. Only the final count decides.
void verify_threshold(const Envelope& envelope, const std::map<std::string, PublicKey>& keys,
                      const Role& role, const std::string& what) {
  std::set<std::string> role_keyids(role.keyids.begin(), role.keyids.end());
  std::set<std::string> counted_keyids;
  std::set<std::string> counted_keys;
  for (const Signature& signature : envelope.signatures) {
    if (role_keyids.count(signature.keyid) == 0 || counted_keyids.count(signature.keyid)) {
      continue;
    }
    auto key = keys.find(signature.keyid);
    if (key == keys.end() || !key->second.verify(signature.sig, envelope.canonical)) continue;
    counted_keyids.insert(signature.keyid);
    // Ids and keys are counted apart. If ids A and B both name one key and both signatures verify,
    // counted_keyids holds two entries but counted_keys one, so a threshold of 2 is not met.
    counted_keys.insert(key->second.identity());
  }
  if (counted_keys.size() < role.threshold) {
    throw Error(what + ": signatures of " + std::to_string(counted_keys.size()) +
                " distinct keys verify, threshold is " + std::to_string(role.threshold));
  }
}

std::optional<std::time_t> parse_utc_time(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ; the pattern's letters are fixed, the rest digits.
  static constexpr std::string_view PATTERN = "0000-00-00T00:00:00Z";
  if (text.size() != PATTERN.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (PATTERN[i] == '0' ? !digit : text[i] != PATTERN[i]) return std::nullopt;
  }
  // Reads `count` digits from `pos`; number(5, 2) gives 2 for "2024-02-30T00:00:00Z". The pattern
  // check above guarantees digits at these places, so no further test is needed.
  auto number = [&](std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int month = number(5, 2), day = number(8, 2), hour = number(11, 2), minute = number(14, 2),
            second = number(17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // A day past the month's end (February 30) and a leap second roll over into what follows,
  // as calendar arithmetic on the count of days does.
  using namespace std::chrono;
  const sys_days first{year{number(0, 4)} / std::chrono::month{static_cast<unsigned>(month)} / 1};
  // Starting from the first of the month lets an excess day carry over: February 1, 2024 plus 29
  // days is March 1, 2024.
  const sys_seconds when = first + days{day - 1} + hours{hour} + minutes{minute} + seconds{second};
  return static_cast<std::time_t>(when.time_since_epoch().count());
}

}  // namespace tuf
