#include "servers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::vector<int> listening_ports(pid_t pid)
{
	// inode -> port of every listening TCP socket (state 0A).
	std::map<std::string, int> listening;
	for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
		std::ifstream in(table);
		std::string line;
		std::getline(in, line);
		while (std::getline(in, line)) {
			std::istringstream fields(line);
			std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout,
			        inode;
			fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
			        timeout >> inode;
			const size_t colon = local.rfind(':');
			if (state == "0A" && colon != std::string::npos)
				listening[inode] =
				        static_cast<int>(std::stol(local.substr(colon + 1), nullptr, 16));
		}
	}
	std::vector<std::pair<int, int>> by_fd;
	const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	DIR *dir = opendir(fds.c_str());
	if (dir == nullptr)
		return {};
	while (const dirent *entry = readdir(dir)) {
		char target[128] = "";
		const std::string path = fds + "/" + entry->d_name;
		const ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
		if (size <= 0)
			continue;
		target[size] = '\0';
		unsigned long inode = 0;
		if (sscanf(target, "socket:[%lu]", &inode) != 1)
			continue;
		const auto found = listening.find(std::to_string(inode));
		if (found != listening.end())
			by_fd.emplace_back(atoi(entry->d_name), found->second);
	}
	closedir(dir);
	std::sort(by_fd.begin(), by_fd.end());
	std::vector<int> ports;
	for (const auto &p : by_fd)
		ports.push_back(p.second);
	return ports;
}

bool ser2net_server::start(const std::vector<served_line> &lines)
{
	const std::string config = folder.path("ser2net.yaml");
	hosts.clear();
	for (const served_line &line : lines)
		hosts.push_back(line.host);
	{
		std::ofstream out(config);
		for (size_t i = 0; i < lines.size(); i++) {
			// chardelay false: the default holds each byte back a millisecond.
			out << "connection: &line" << i << "\n"
			    << "  accepter: " << (lines[i].telnet ? "telnet(rfc2217),tcp," : "tcp,")
			    << lines[i].host << "," << lines[i].port << "\n"
			    << "  connector: serialdev," << lines[i].device << ",115200n81,local\n"
			    << "  options:\n    chardelay: false\n";
		}
	}
	std::vector<std::string> args{"-n", "-c", config, "-P", folder.path("ser2net.pid")};
	if (!uucp_locks)
		args.insert(args.begin() + 1, "-u");
	if (!program.start("ser2net", args, stdio_mode::null_in))
		return false;
	const long deadline = now_ms() + 10000;
	while (now_ms() < deadline && program.running()) {
		ports = listening_ports(program.pid);
		if (ports.size() == lines.size())
			return true;
		sleep_ms(20);
	}
	return false;
}

void ser2net_server::stop()
{
	program.kill_now();
	program.wait_exit(5000);
}

std::string ser2net_server::link(int i, bool telnet) const
{
	const std::string &host = hosts.at(static_cast<size_t>(i));
	return (telnet ? "rfc2217://" : "tcp:") +
	       (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
	       std::to_string(ports.at(static_cast<size_t>(i)));
}

std::string ipv6_loopback_missing()
{
	const int fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return std::string("no IPv6 socket: ") + strerror(errno);
	sockaddr_in6 address{};
	address.sin6_family = AF_INET6;
	address.sin6_addr = in6addr_loopback;
	const int bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
	const int error = errno;
	close(fd);
	return bound == 0 ? "" : std::string("cannot listen on ::1: ") + strerror(error);
}

bound_port::bound_port()
{
	const int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof address;
	if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
	    getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
		if (s >= 0)
			close(s);
		return;
	}
	fd = s;
	port = ntohs(address.sin_port);
}

bound_port::~bound_port()
{
	if (fd >= 0)
		close(fd);
}

int free_port()
{
	const bound_port socket;
	return socket.fd >= 0 ? socket.port : -1;
}

listener::listener()
{
	if (fd >= 0)
		listen(fd, 8);
}

int listener::accept_within(int ms)
{
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, ms) <= 0)
		return -1;
	return accept(fd, nullptr, nullptr);
}
