// What any user of the node may be shown of its configuration, and how an
// edit of that view is read back.
//
// Secrets (the Redis password, the peer links' shared key, the mesh key and
// the AI key) are shown as kSecretMask when set; a writer keeps the stored
// secret for a posted mask. URL settings (the edge's public address, the AI
// base URL) are shown in their redacted form (base::RedactURL): a password
// in their user-info or a token in their query is for the requests the node
// makes and the links it offers, not for the screen. Every view of the
// configuration (the REST API's and the console editor's) is built by
// Masked, so the two cannot show different things.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace torvane::config {

// What a view shows in place of a set secret, and what an edit posts back
// for a secret the user left alone.
inline constexpr char kSecretMask[] = "********";

// A copy with every non-empty secret replaced by kSecretMask, the Redis
// password's stored "ENC:" form dropped and every URL setting redacted.
Config Masked(const Config& cfg);

// How a refusal names the setting: by the record's member
// ("Edge.PublicAddr", as the REST configuration JSON does) or by its file
// key ("edge.public_addr").
enum class SettingName { Member, FileKey };

// Reads the URL settings of `posted` back against the record in force: one
// that still carries masks takes the stored values they hide (base::
// UnmaskURL). Returns one message for every URL setting whose masks cannot
// be read back because it now points elsewhere; that setting is left as
// posted.
std::vector<std::string> UnmaskURLs(Config& posted, const Config& running, SettingName name);

}  // namespace torvane::config
