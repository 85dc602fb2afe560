#include "peers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int open_read_now(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
	if (fd >= 0)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

int open_write_within(const std::string &path, int ms)
{
	const long end = now_ms() + ms;
	for (;;) {
		const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
		if (fd >= 0) {
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
			return fd;
		}
		if (errno != ENXIO || now_ms() >= end)
			return -1;
		sleep_ms(5);
	}
}

peer::~peer()
{
	close_in();
	close_out();
}

bool peer::connect_board(const fifo_dir &pipes, int ms)
{
	// The reply pipe first: once the host reads it, the host is waiting in
	// its command open, and cannot have ended before both ends are ours.
	out_fd = open_write_within(pipes.reply, ms);
	if (in_fd < 0)
		in_fd = open_read_now(pipes.command);
	return in_fd >= 0 && out_fd >= 0;
}

bool peer::connect_host(const fifo_dir &pipes, int ms)
{
	if (in_fd < 0)
		in_fd = open_read_now(pipes.reply);
	out_fd = open_write_within(pipes.command, ms);
	return in_fd >= 0 && out_fd >= 0;
}

void peer::send(const std::string &bytes)
{
	for (char c : bytes)
		if (write(out_fd, &c, 1) != 1)
			return;
}

bool peer::send_all(const std::string &bytes, const std::atomic<bool> *stop)
{
	for (size_t at = 0; at < bytes.size();) {
		if (stop != nullptr && *stop)
			return false;
		pollfd room{out_fd, POLLOUT, 0};
		if (poll(&room, 1, 50) <= 0)
			continue;
		// A page at most: with room for it, a blocking write does not wait.
		const size_t chunk = std::min<size_t>(4096, bytes.size() - at);
		const ssize_t n = write(out_fd, bytes.data() + at, chunk);
		if (n <= 0)
			return false;
		at += static_cast<size_t>(n);
	}
	return true;
}

std::string read_fd_for(int fd, int ms)
{
	std::string now;
	const long end = now_ms() + ms;
	for (long left = ms; left > 0; left = end - now_ms()) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(left)) <= 0)
			continue;
		char buf[512];
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0)
			now.append(buf, static_cast<size_t>(n));
		else
			sleep_ms(5); // the writer has gone; keep to the deadline without spinning
	}
	return now;
}

std::string peer::read_for(int ms)
{
	const std::string now = read_fd_for(in_fd, ms);
	got += now;
	return now;
}

bool peer::read_until(size_t n, int ms)
{
	const long end = now_ms() + ms;
	while (got.size() < n && now_ms() < end) {
		pollfd fd{in_fd, POLLIN, 0};
		if (poll(&fd, 1, 10) <= 0)
			continue;
		char buf[512];
		const ssize_t r = read(in_fd, buf, sizeof buf < n - got.size() ? sizeof buf : n - got.size());
		if (r > 0)
			got.append(buf, static_cast<size_t>(r));
		else
			sleep_ms(5);
	}
	return got.size() >= n;
}

void peer::close_in()
{
	if (in_fd >= 0)
		close(in_fd);
	in_fd = -1;
}

void peer::close_out()
{
	if (out_fd >= 0)
		close(out_fd);
	out_fd = -1;
}

// Copies what comes in on from[i] to to[i], for i = 0 and 1, until stop;
// seen, if given, is told of every chunk on its way.
static void copy_both_ways(const int from[2], const int to[2], const std::atomic<bool> &stop,
                           const std::function<void(int, const char *, size_t)> &seen)
{
	while (!stop) {
		pollfd fds[2] = {{from[0], POLLIN, 0}, {from[1], POLLIN, 0}};
		if (poll(fds, 2, 20) <= 0)
			continue;
		bool idle = true;
		for (int i = 0; i < 2; i++) {
			if ((fds[i].revents & (POLLIN | POLLHUP)) == 0)
				continue;
			char buf[256];
			const ssize_t n = read(from[i], buf, sizeof buf);
			if (n <= 0)
				continue;
			idle = false;
			if (seen)
				seen(i, buf, static_cast<size_t>(n));
			if (write(to[i], buf, static_cast<size_t>(n)) != n)
				fprintf(stderr, "relay: a write failed\n");
		}
		if (idle)
			sleep_ms(10); // a side has gone: poll reports the hang-up at once
	}
}

struct relay::state {
	mutable std::mutex lock;
	std::string commands, replies;
	std::atomic<bool> stop{false};
	std::thread copier;
	int from_host = -1, to_host = -1, from_board = -1, to_board = -1;
};

relay::relay() : s(new state)
{}

relay::~relay()
{
	s->stop = true;
	if (s->copier.joinable())
		s->copier.join();
	for (int fd : {s->from_host, s->to_host, s->from_board, s->to_board})
		if (fd >= 0)
			close(fd);
	delete s;
}

bool relay::connect(int ms)
{
	// As a board to ledctl, as a host to ledsim.
	s->to_host = open_write_within(host_side.reply, ms);
	s->from_host = open_read_now(host_side.command);
	s->from_board = open_read_now(board_side.reply);
	s->to_board = open_write_within(board_side.command, ms);
	if (s->to_host < 0 || s->from_host < 0 || s->from_board < 0 || s->to_board < 0)
		return false;
	const int from[2] = {s->from_host, s->from_board};
	const int to[2] = {s->to_board, s->to_host};
	s->copier = std::thread([st = s, from, to] {
		copy_both_ways(from, to, st->stop, [st](int side, const char *bytes, size_t n) {
			std::lock_guard<std::mutex> hold(st->lock);
			(side == 0 ? st->commands : st->replies).append(bytes, n);
		});
	});
	return true;
}

std::string relay::commands() const
{
	std::lock_guard<std::mutex> hold(s->lock);
	return s->commands;
}

std::string relay::replies() const
{
	std::lock_guard<std::mutex> hold(s->lock);
	return s->replies;
}

struct null_modem::state {
	std::atomic<bool> stop{false};
	std::thread relay;
};

bool null_modem::open_line()
{
	for (int i = 0; i < 2; i++) {
		if (!open_pty(&master[i], &slave[i], &name[i], nullptr))
			return false;
	}
	s = new state;
	const int from[2] = {master[0], master[1]};
	const int to[2] = {master[1], master[0]};
	s->relay = std::thread([st = s, from, to] { copy_both_ways(from, to, st->stop, nullptr); });
	return true;
}

void null_modem::set_raw(int end)
{
	termios raw{};
	tcgetattr(slave[end], &raw);
	cfmakeraw(&raw);
	tcsetattr(slave[end], TCSANOW, &raw);
}

null_modem::~null_modem()
{
	if (s != nullptr) {
		s->stop = true;
		if (s->relay.joinable())
			s->relay.join();
		delete s;
	}
	for (int fd : {master[0], master[1], slave[0], slave[1]})
		if (fd >= 0)
			close(fd);
}

serial_line::~serial_line()
{
	if (fd >= 0)
		close(fd);
}

bool serial_line::open_line(const std::string &path)
{
	fd = open(path.c_str(), O_RDWR | O_NOCTTY);
	if (fd < 0)
		return false;
	termios t{};
	tcgetattr(fd, &t);
	cfmakeraw(&t);
	tcsetattr(fd, TCSANOW, &t);
	tcflush(fd, TCIFLUSH);
	return true;
}

void serial_line::send(char c)
{
	if (write(fd, &c, 1) != 1)
		fprintf(stderr, "serial_line: write failed\n");
}

std::string serial_line::read_for(int ms)
{
	const std::string now = read_fd_for(fd, ms);
	got += now;
	return now;
}

char serial_line::reply_within(int ms)
{
	for (long end = now_ms() + ms, left = ms; left > 0; left = end - now_ms()) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(left)) <= 0)
			continue;
		char c = 0;
		if (read(fd, &c, 1) != 1)
			continue;
		got += c;
		if (c != 'o' && c != 'x')
			return c;
	}
	return 0;
}

bool serial_line::greet()
{
	for (int i = 0; i < 30; i++) {
		send('h');
		if (reply_within(300) == 'h') {
			read_for(1200);
			got.clear();
			return true;
		}
	}
	return false;
}

std::vector<std::string> with_ledsim_slack(std::vector<std::string> args)
{
	args.insert(args.begin(), {"--tolerance", "25"});
	return args;
}
