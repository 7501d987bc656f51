// A real service node on this machine for tests and the demo: Xray-core as a
// VLESS + REALITY server with the parameters the site hands out, and a local
// TLS 1.3 server as its REALITY target. Nothing of it leaves the machine.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace devsite {

struct NodeOptions {
    std::string xray;                  // the Xray-core executable that serves
    std::string listen = "127.0.0.1";  // address of the node's two inbounds
    // Source address of the node's own connections (empty: the system's
    // choice); on loopback a target can then tell them from the client's.
    std::string sendThrough;
    std::string logFile;  // the server's output (empty: discarded)
};

// One inbound as the site describes it (the keys of the connection answer).
struct NodeEndpoint {
    int64_t inboundId = 0;
    std::string host;
    int64_t port = 0;
    std::string sni;
    std::string publicKey;
    std::string shortId;
    std::string fingerprint;
    std::string flow;
    std::string network;
    std::string serviceName;
};

class Node {
  public:
    explicit Node(NodeOptions options);
    ~Node();  // ends the server and the target
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Makes the keys with the core's own generator, starts the target and
    // the server, and waits until both inbounds accept.
    std::expected<void, std::string> start();

    // The account id the server accepts.
    const std::string& uuid() const;
    // Two inbounds: TCP with the vision flow, then gRPC without a flow.
    const std::vector<NodeEndpoint>& endpoints() const;
    int serverPid() const;
    // The site's connection answer for this node (JSON): the first inbound
    // at the top level, both in the endpoint list.
    std::string connectionAnswer() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devsite
