// A private view of /usr/kelvo for tests of the fixed admin directory: a
// private mount namespace with a tmpfs over /usr/kelvo (on an overlay of /usr
// whose upper directory is in a tmpfs when /usr/kelvo does not exist), so
// nothing of the host changes. Needs root.
#pragma once

#include <functional>
#include <string>

// Sets up the private view in this process; an empty string or the reason it
// could not be set up.
std::string private_admin_dir();

// Runs `body` in a forked child inside a private view and returns its report:
// what `body` returned, or "SKIP <why>" when the view could not be set up, or
// a line saying how the child ended abnormally.
std::string run_in_private_admin(const std::function<std::string()>& body);
