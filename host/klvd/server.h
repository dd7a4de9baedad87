// The request loop of `klvd`: the listening socket, one connection per open
// node, one worker thread per request in progress, and the exit watches.
#pragma once

#include <string>

namespace klvd {

struct server_options {
    std::string socket_path;
    bool raw_minors = false;   // tests: minors may be opened by number
    int max_threads = 1024;
    // Requests in progress at once on one connection and for one user.
    int max_conn_requests = 64;
    int max_user_requests = 256;
};

// Create the socket (its directory made or checked, the socket world-
// connectable); 0 or errno with a console message.
int server_listen(const server_options& opt);
// Serve until server_stop() is called (from a signal handler too).
void server_run();
void server_stop();
// Remove the socket.
void server_close();

} // namespace klvd
