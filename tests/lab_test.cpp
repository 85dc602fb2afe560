// ledlab on lab files of ledsim pairs, scripted wrong boards and boards that
// are not there, all on FIFOs in a private folder: the verdicts, the files,
// the status, and the index as headless Chromium renders it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "require.h"
#include "link.h"
#include "scripted_board.h"
#include "servers.h"

namespace {

std::string file_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

bool exists(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0;
}

std::string missing_chromium()
{
	return on_path("chromium") ? "" : "no chromium (Debian: chromium)";
}

// What the index shows, as headless Chromium renders it at a phone's width:
// by board, "VERDICT|flaky-tag|CHECKS|FAILURE|PROPERTIES|MARKS|HREF", and
// "scripts" and "overflow" (how far the page is wider than 390 px).
std::map<std::string, std::string> rendered_index(const std::string &folder, const std::string &index)
{
	const std::string probe = folder + "/probe.html";
	std::ofstream(probe) << R"(<!DOCTYPE html><html><body><pre id="out"></pre><iframe src="file://)"
	                     << index << R"(" width="390" height="900"></iframe><script>
window.onload = function () {
  var d = document.querySelector('iframe').contentDocument, out = [], e = encodeURIComponent;
  var all = function (r, q) { return Array.prototype.map.call(r.querySelectorAll(q), function (n) { return n.textContent; }); };
  out.push('scripts\t' + d.querySelectorAll('script').length);
  out.push('overflow\t' + (d.documentElement.scrollWidth - d.documentElement.clientWidth));
  d.querySelectorAll('#boards tbody tr').forEach(function (r) {
    out.push('row\t' + e(r.querySelector('.name').textContent) + '\t' + e([r.querySelector('.verdict').textContent,
      all(r, '.flaky').join(''), all(r, '.check').join(' '), r.querySelector('.failure').textContent,
      all(r, '.property').join(' '), Array.prototype.map.call(r.querySelectorAll('.mark'), function (m) { return m.title; }).join(' '),
      r.querySelector('.name a').getAttribute('href')].join('|')));
  });
  document.getElementById('out').textContent = out.join('\n') + '\nend\n';
};
</script></body></html>)";
	std::string out;
	// A script let into the page (an alert) would stop the probe: the time-out says so.
	run_command("timeout 60 " + std::string(LEDLINK_SOURCE_DIR) +
	                    "/tools/headless-chromium --allow-file-access-from-files "
	                    "--dump-dom 'file://" +
	                    probe + "'",
	            &out);
	std::map<std::string, std::string> shown;
	const size_t from = out.find("<pre id=\"out\">"), to = out.find("</pre>");
	if (from == std::string::npos || to == std::string::npos) {
		shown["error"] = out.substr(0, 2000);
		return shown;
	}
	std::istringstream lines(out.substr(from + 14, to - from - 14));
	for (std::string line; std::getline(lines, line);) {
		const size_t tab = line.find('\t');
		if (line.compare(0, 4, "row\t") == 0) {
			const size_t second = line.find('\t', 4);
			shown[percent_decoded(line.substr(4, second - 4))] =
			        percent_decoded(line.substr(second + 1));
		} else if (tab != std::string::npos) {
			shown[line.substr(0, tab)] = line.substr(tab + 1);
		}
	}
	return shown;
}

// A board of a lab file.
enum class board_kind {
	ledsim,  // ledsim on its FIFO pair
	wrong,   // the scripted board with a fault
	missing, // FIFOs with no board on them
};
struct lab_board_spec {
	std::string name;
	board_kind kind;
	std::string words; // the lab file's words after the links
	fault wrong_with = {};
};

// A lab in a private folder: boards on FIFO pairs, the lab file, ledlab.
class lab_fixture : public testing::Test {
      protected:
	fifo_dir folder;
	std::vector<std::unique_ptr<process>> sims;
	std::vector<std::thread> threads;
	std::atomic<bool> stop{false};
	std::string lab_text;
	process lab;

	~lab_fixture() override
	{
		stop = true;
		for (auto &[name, board] : scripted_boards)
			board->session_over = true;
		for (std::thread &t : threads)
			t.join();
	}
	std::string path(const std::string &name) const
	{
		return folder.dir + "/" + name;
	}
	// The board's FIFOs, made once: its command and reply paths.
	std::pair<std::string, std::string> pipes(const std::string &name)
	{
		const std::string command = path(name + ".cmd"), reply = path(name + ".rep");
		if (!exists(command)) {
			mkfifo(command.c_str(), 0600);
			mkfifo(reply.c_str(), 0600);
		}
		return {command, reply};
	}
	void add(const lab_board_spec &board)
	{
		const auto [command, reply] = pipes(board.name);
		if (board.kind == board_kind::ledsim) {
			sims.push_back(std::make_unique<process>());
			sims.back()->start(LEDSIM_PATH, {command, reply}, stdio_mode::pipes);
		} else if (board.kind == board_kind::wrong) {
			start_scripted(board.name, {board.wrong_with});
		}
		lab_text += board.name + " " + reply + " " + command + (board.words.empty() ? "" : " ") +
		            board.words + "\n";
	}
	// The scripted boards, each on its FIFOs session after session, with the
	// fault that the board has at the start of each; switch_fault ends the
	// session and gives the next one another fault.
	struct scripted {
		std::atomic<bool> session_over{false};
		std::atomic<int> chosen{0};
		std::vector<fault> faults;
	};
	std::map<std::string, std::unique_ptr<scripted>> scripted_boards;
	void start_scripted(const std::string &name, const std::vector<fault> &faults)
	{
		const auto [command, reply] = pipes(name);
		scripted *board = (scripted_boards[name] = std::make_unique<scripted>()).get();
		board->faults = faults;
		threads.emplace_back([this, board, command = command, reply = reply] {
			while (!stop) {
				board->session_over = false;
				run_faulty_board_on(command, reply,
				                    board->faults[static_cast<size_t>(board->chosen.load())],
				                    board->session_over);
			}
		});
	}
	void switch_fault(const std::string &name, int chosen)
	{
		scripted_boards.at(name)->chosen = chosen;
		scripted_boards.at(name)->session_over = true;
	}
	// Runs ledlab on the lab file with args; its exit status.
	int run(const std::vector<std::string> &args, const std::string &out = "out")
	{
		std::ofstream(path("lab.txt")) << lab_text;
		std::vector<std::string> all = {"--out", path(out), "--tolerance", "25", "--periods", "1"};
		all.insert(all.end(), args.begin(), args.end());
		all.push_back(path("lab.txt"));
		lab.out.clear();
		lab.err.clear();
		lab.reaped = false;
		lab.status = -1;
		if (!lab.start(LEDLAB_PATH, all, stdio_mode::pipes))
			return -1;
		return lab.wait_exit(100000);
	}
};

struct lab_case {
	const char *name;
	std::vector<lab_board_spec> boards;
	std::vector<std::string> args;
	int status;
	std::map<std::string, std::string> verdicts; // the index's verdict and failure's start, by board
};

void PrintTo(const lab_case &c, std::ostream *os)
{
	*os << c.name;
}

const fault answers_h_with_a{.name = "h_answered_a", .failing_check = "replies", .h_answers_a = true};
const fault doubles_events{.name = "double_events", .failing_check = "alternation", .double_events = true};

class lab_run : public lab_fixture, public testing::WithParamInterface<lab_case> {};

TEST_P(lab_run, gives_each_board_its_verdict_and_one_page_for_all)
{
	const lab_case &c = GetParam();
	for (const lab_board_spec &board : c.boards)
		add(board);
	const long start = now_ms();
	EXPECT_EQ(run(c.args), c.status) << lab.out << lab.err;
	const long took = now_ms() - start;
	// A line a board as it ends, and the summary; each board's files.
	for (const lab_board_spec &board : c.boards) {
		const std::string word =
		        c.verdicts.at(board.name).substr(0, c.verdicts.at(board.name).find('|'));
		EXPECT_NE(lab.out.find(board.name + ": " + word + " "), std::string::npos)
		        << board.name << lab.out;
		EXPECT_TRUE(exists(path("out/" + board.name + ".summary"))) << board.name;
		if (board.kind != board_kind::missing) {
			for (const char *suffix : {".xml", ".html", ".vcd"})
				EXPECT_TRUE(exists(path("out/" + board.name + suffix)))
				        << board.name << suffix;
		}
	}
	EXPECT_NE(lab.out.find("status " + std::to_string(c.status) + ","), std::string::npos) << lab.out;
	// Side by side, every other board checks its replies last, and the run
	// says so; one at a time, each checks them first.
	const bool side_by_side = std::find(c.args.begin(), c.args.end(), "--jobs") == c.args.end();
	EXPECT_EQ(lab.out.find("; every other board checks its replies last\n") != std::string::npos,
	          side_by_side)
	        << lab.out;
	for (size_t i = 0; i < c.boards.size(); i++) {
		if (c.boards[i].kind == board_kind::missing)
			continue;
		const std::string log = file_text(path("out/" + c.boards[i].name + ".log"));
		const bool last = side_by_side && i % 2 == 1;
		EXPECT_NE(log.find(last ? "[5/7] replies to 255" : "[1/7] replies to 255"), std::string::npos)
		        << c.boards[i].name
		        << (last ? " checked its replies first:\n" : " did not check its replies first:\n")
		        << log;
	}
	EXPECT_EQ(count_of(file_text(path("out/history")), "\n"), static_cast<int>(c.boards.size()));
	EXPECT_EQ(count_of(file_text(path("out/lab.xml")), "<testsuite "), static_cast<int>(c.boards.size()));
	if (c.name == std::string("a_board_that_hangs_is_ended_at_its_time_out")) {
		EXPECT_LT(took, 30000) << "the one that hangs was not ended at its time-out";
	}

	SKIP_OR_FAIL_WITHOUT(missing_chromium(), "the index's browser tests", "LEDLINK_REQUIRE_READERS");
	const auto shown = rendered_index(folder.dir, path("out/index.html"));
	EXPECT_EQ(shown.count("error"), 0U) << shown.at("error");
	EXPECT_EQ(shown.at("scripts"), "0");
	EXPECT_EQ(shown.at("overflow"), "0") << "wider than a 390-pixel screen";
	for (const auto &[board, expected] : c.verdicts) {
		ASSERT_EQ(shown.count(board), 1U) << board << " is not in the index";
		EXPECT_EQ(shown.at(board).compare(0, expected.size(), expected), 0)
		        << board << ": " << shown.at(board) << "\nwanted: " << expected;
	}
}

INSTANTIATE_TEST_SUITE_P(
        ledlab, lab_run,
        testing::Values(
                lab_case{
                        "ledsim_wrong_boards_and_one_not_there",
                        {{"sim", board_kind::ledsim, "fw=ledsim-1.0 rev=B"},
                         {"answers-h", board_kind::wrong, "fw=scripted", answers_h_with_a},
                         {"doubles", board_kind::wrong, "", doubles_events},
                         {"not-there", board_kind::missing, "fw=none"}},
                        {"--wait", "2"},
                        2,
                        {{"sim",
                          "PASS||PASS PASS PASS PASS PASS PASS PASS SKIP||fw=ledsim-1.0 rev=B|PASS|sim.html"},
                         {"answers-h", "FAIL||FAIL "},
                         {"doubles", "FAIL||PASS PASS FAIL"},
                         {"not-there", "ERROR||- - - - - - - -|no board answered"}}},
                lab_case{"hostile_names_and_properties_are_shown_as_text",
                         {{"<b>b&amp;\"'", board_kind::ledsim, "fw=<script>alert(1)</script> x=&lt;\"'"},
                          {"ok", board_kind::ledsim, ""}},
                         {},
                         0,
                         {{"<b>b&amp;\"'", "PASS||PASS PASS PASS PASS PASS PASS PASS "
                                           "SKIP||fw=<script>alert(1)</script> x=&lt;\"'|PASS|"
                                           "%3Cb%3Eb%26amp%3B%22%27.html"},
                          {"ok", "PASS|"}}},
                lab_case{
                        "a_failing_board_alone_gives_status_1",
                        {{"sim", board_kind::ledsim, ""}, {"doubles", board_kind::wrong, "", doubles_events}},
                        {"--jobs", "1"},
                        1,
                        {{"doubles", "FAIL||PASS PASS FAIL"}, {"sim", "PASS|"}}},
                lab_case{"a_board_that_hangs_is_ended_at_its_time_out",
                         {{"sim", board_kind::ledsim, ""}, {"hangs", board_kind::missing, ""}},
                         {"--wait", "600", "--timeout", "15"},
                         2,
                         {{"hangs", "ERROR||- - - - - - - -|no verdict within the time-out of 15 s: ledcheck "
                                    "was ended||ERROR|hangs.log"},
                          {"sim", "PASS|"}}}));

const fault sound{.name = "none", .failing_check = ""};

// The pid of the ledcheck that checks the board named name and writes its
// reports under folder, or -1: another run of this suite may check a board
// of the same name at the same time, and it is not ours.
pid_t ledcheck_of(const std::string &name, const std::string &folder)
{
	const std::string wanted = std::string("--name") + '\0' + name + '\0';
	const std::string ours = std::string("--summary") + '\0' + folder + '/';
	DIR *proc = opendir("/proc");
	pid_t found = -1;
	while (dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
		const std::string cmdline = file_text(std::string("/proc/") + entry->d_name + "/cmdline");
		if (cmdline.compare(0, 9, std::string("ledcheck") + '\0') == 0 &&
		    cmdline.find(wanted) != std::string::npos && cmdline.find(ours) != std::string::npos)
			found = static_cast<pid_t>(atoi(entry->d_name));
	}
	if (proc != nullptr)
		closedir(proc);
	return found;
}

TEST_F(lab_fixture, a_board_killed_mid_run_is_the_links_error_and_the_others_go_on)
{
	add({"victim", board_kind::ledsim, ""});
	add({"other", board_kind::wrong, "", sound});
	std::thread killer([&] {
		for (long until = now_ms() + 20000; now_ms() < until && !stop; sleep_ms(100))
			if (const pid_t pid = ledcheck_of("victim", path("out")); pid > 0) {
				sleep_ms(1000); // well into the session
				kill(pid, SIGKILL);
				return;
			}
	});
	EXPECT_EQ(run({}), 2) << lab.out << lab.err;
	killer.join();
	EXPECT_NE(lab.out.find("victim: ERROR"), std::string::npos) << lab.out;
	EXPECT_NE(lab.out.find("ledcheck was ended by signal 9"), std::string::npos) << lab.out;
	EXPECT_NE(lab.out.find("other: PASS"), std::string::npos) << lab.out;
	EXPECT_NE(file_text(path("out/victim.summary")).find("verdict ERROR\n"), std::string::npos);
	EXPECT_NE(file_text(path("out/lab.xml")).find("ended by signal 9"), std::string::npos);
}

// When the file at path was last written, or 0 where there is none.
long written_at_ns(const std::string &path)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0)
		return 0;
	return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

TEST_F(lab_fixture, a_board_that_fails_once_then_passes_is_flaky)
{
	add({"steady", board_kind::wrong, "", sound});
	lab_text += "marginal " + pipes("marginal").second + " " + pipes("marginal").first + " fw=1\n";
	start_scripted("marginal", {doubles_events, sound});
	// Once its first check of this run has failed (a summary newer than the
	// last run's), the board is sound again.
	const auto mend_after_the_first_check = [&] {
		const std::string first = path("out/marginal.try1.summary");
		const long before = written_at_ns(first);
		return std::thread([&, first, before] {
			for (long until = now_ms() + 60000; now_ms() < until && !stop; sleep_ms(20))
				if (const long at = written_at_ns(first); at != 0 && at != before) {
					switch_fault("marginal", 1);
					return;
				}
		});
	};
	std::thread mend = mend_after_the_first_check();
	EXPECT_EQ(run({"--rerun-failed", "2"}), 0) << lab.out << lab.err;
	mend.join();
	EXPECT_NE(lab.out.find("marginal: FLAKY"), std::string::npos) << lab.out;
	EXPECT_NE(lab.out.find("passed on check 2"), std::string::npos) << lab.out;
	EXPECT_NE(lab.out.find("1 flaky"), std::string::npos) << lab.out;
	EXPECT_NE(file_text(path("out/history")).find("\tmarginal\tFLAKY\t"), std::string::npos);
	// The same lab, strict: the flaky board fails it. Two checks again, as
	// above: the mended board's timing follows the machine's load, and on 2
	// busy cores one check of it came 43 ms late for a change of period.
	switch_fault("marginal", 0);
	std::thread mend_again = mend_after_the_first_check();
	EXPECT_EQ(run({"--rerun-failed", "2", "--strict"}), 1) << lab.out << lab.err;
	mend_again.join();
	SKIP_OR_FAIL_WITHOUT(missing_chromium(), "the index's browser tests", "LEDLINK_REQUIRE_READERS");
	const auto shown = rendered_index(folder.dir, path("out/index.html"));
	ASSERT_EQ(shown.count("marginal"), 1U) << shown.count("error");
	EXPECT_EQ(shown.at("marginal").compare(0, 7, "FLAKY||"), 0) << shown.at("marginal");
	EXPECT_NE(shown.at("marginal").find("|failed first: alternation: "), std::string::npos)
	        << shown.at("marginal");
	EXPECT_NE(shown.at("marginal").find("|FLAKY FLAKY|"), std::string::npos) << shown.at("marginal");
}

TEST_F(lab_fixture, the_history_of_three_runs_marks_a_board_whose_verdict_changed)
{
	// flips: PASS, FAIL, PASS with the same properties; moved: PASS, then
	// FAIL with another firmware, PASS again: a change, not flakiness.
	const auto line = [&](const std::string &name, const std::string &words) {
		return name + " " + pipes(name).second + " " + pipes(name).first + " " + words + "\n";
	};
	start_scripted("flips", {sound, doubles_events});
	start_scripted("moved", {sound, doubles_events});
	const char *firmware[] = {"fw=1", "fw=2", "fw=3"};
	const int faulty[] = {0, 1, 0};
	const int wanted[] = {0, 1, 0};
	for (int i = 0; i < 3; i++) {
		if (i > 0) {
			switch_fault("flips", faulty[i]);
			switch_fault("moved", faulty[i]);
		}
		lab_text = line("flips", "fw=1") + line("moved", firmware[i]);
		EXPECT_EQ(run({}), wanted[i]) << "run " << i + 1 << lab.out << lab.err;
	}
	const std::string history = file_text(path("out/history"));
	EXPECT_EQ(count_of(history, "\n"), 6) << history;
	EXPECT_EQ(count_of(history, "\tflips\tFAIL\tPPF"), 1) << history;
	EXPECT_EQ(count_of(history, "\tmoved\tPASS\tPPPPPPPS\tfw=3\n"), 1) << history;
	SKIP_OR_FAIL_WITHOUT(missing_chromium(), "the index's browser tests", "LEDLINK_REQUIRE_READERS");
	const auto shown = rendered_index(folder.dir, path("out/index.html"));
	ASSERT_EQ(shown.count("flips") + shown.count("moved"), 2U) << shown.count("error");
	EXPECT_EQ(shown.at("flips").compare(0, 11, "PASS|flaky|"), 0) << shown.at("flips");
	EXPECT_NE(shown.at("flips").find("|PASS FAIL PASS|"), std::string::npos) << shown.at("flips");
	EXPECT_EQ(shown.at("moved").compare(0, 6, "PASS||"), 0) << shown.at("moved");
	EXPECT_NE(shown.at("moved").find("|PASS FAIL PASS|"), std::string::npos) << shown.at("moved");
}

// A line that another client holds at ser2net is tried again until --wait
// runs out: one freed within it is checked, one held past it is the link's.
TEST_F(lab_fixture, a_busy_board_is_waited_for_within_the_wait)
{
	SKIP_OR_FAIL_WITHOUT(on_path("ser2net") ? "" : "no ser2net on PATH (Debian: ser2net)",
	                     "the tests through ser2net", "LEDLINK_REQUIRE_NETWORK");
	null_modem lines[2];
	process served_sims[2];
	std::vector<served_line> served;
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(lines[i].open_line());
		lines[i].set_raw(0);
		lines[i].set_raw(1);
		ASSERT_TRUE(served_sims[i].start(LEDSIM_PATH, {lines[i].name[0], lines[i].name[0]},
		                                 stdio_mode::pipes));
		served.push_back({lines[i].name[1], i == 1});
	}
	ser2net_server server;
	ASSERT_TRUE(server.start(served));
	link_line held_lines[2]{};
	link_ends holders[2]{};
	for (int i = 0; i < 2; i++) {
		const std::string link = server.link(i, i == 1);
		lab_text += std::string(i == 0 ? "freed " : "held ") + link + "\n";
		ASSERT_EQ(choose_link(link.c_str(), link.c_str(), true, &held_lines[i]), paths_error::none);
		const link_request request{&held_lines[i], link_role::host, 5, nullptr};
		int error = 0;
		ASSERT_EQ(open_link(&request, &holders[i], &error), link_failure::none);
		// Held by the test alone: ledlab and its ledchecks do not inherit it.
		fcntl(holders[i].fd_in, F_SETFD, FD_CLOEXEC);
		fcntl(holders[i].fd_out, F_SETFD, FD_CLOEXEC);
	}
	std::thread free_one([&] {
		sleep_ms(3000);
		close(holders[0].fd_in);
		if (holders[0].fd_out != holders[0].fd_in)
			close(holders[0].fd_out);
	});
	const long start = now_ms();
	EXPECT_EQ(run({"--wait", "10"}), 2) << lab.out << lab.err;
	const long took = now_ms() - start;
	free_one.join();
	EXPECT_NE(lab.out.find("freed: PASS"), std::string::npos) << lab.out;
	EXPECT_NE(lab.out.find("held: ERROR"), std::string::npos) << lab.out;
	EXPECT_NE(lab.out.find("is in use: the server said \"Port already in use\""), std::string::npos)
	        << lab.out;
	EXPECT_GE(took, 9000) << "the held board was not waited for";
	EXPECT_NE(file_text(path("out/freed.log")).find("ledlab: freed was in use: tried again"),
	          std::string::npos)
	        << file_text(path("out/freed.log"));
	close(holders[1].fd_in);
	if (holders[1].fd_out != holders[1].fd_in)
		close(holders[1].fd_out);
}

// Two shards' folders merged give the index, lab.xml and history of one run.
TEST_F(lab_fixture, shards_merged_give_the_index_of_one_run)
{
	add({"a", board_kind::wrong, "fw=1", sound});
	add({"b", board_kind::wrong, "fw=1", doubles_events});
	add({"c", board_kind::wrong, "fw=2", sound});
	add({"d", board_kind::missing, "fw=3"});
	EXPECT_EQ(run({"--wait", "2"}, "one"), 2) << lab.out << lab.err;
	EXPECT_EQ(run({"--wait", "2", "--shard", "1/2"}, "shard1"), 0) << lab.out << lab.err;
	EXPECT_NE(lab.out.find("2 boards of"), std::string::npos) << lab.out;
	EXPECT_NE(lab.out.find("(shard 1 of 2)"), std::string::npos) << lab.out;
	EXPECT_EQ(run({"--wait", "2", "--shard", "2/2"}, "shard2"), 2) << lab.out << lab.err;
	process merge;
	ASSERT_TRUE(merge.start(LEDLAB_PATH,
	                        {"--merge", "--out", path("merged"), path("shard1"), path("shard2")},
	                        stdio_mode::pipes));
	EXPECT_EQ(merge.wait_exit(20000), 2) << merge.out << merge.err;
	EXPECT_NE(merge.out.find("4 boards from 2 shards merged"), std::string::npos) << merge.out;
	EXPECT_NE(merge.out.find("4 boards: 2 passed, 0 flaky, 1 failed, 1 not judged: status 2"),
	          std::string::npos)
	        << merge.out;
	// The same suites and history lines (but for the times), and every board's files.
	const auto without_times = [](std::string text) {
		text = std::regex_replace(text, std::regex(R"(time="[0-9.]*")"), "");
		return std::regex_replace(text, std::regex(R"(^[0-9TZ:-]+\t)", std::regex::multiline), "");
	};
	EXPECT_EQ(count_of(file_text(path("merged/lab.xml")), "<testsuite "), 4);
	std::string one_history = without_times(file_text(path("one/history")));
	std::string merged_history = without_times(file_text(path("merged/history")));
	EXPECT_EQ(count_of(merged_history, "\n"), 4) << merged_history;
	for (const char *board : {"\ta\t", "\tb\t", "\tc\t", "\td\t"})
		EXPECT_NE(merged_history.find(std::string(board).substr(1)), std::string::npos)
		        << merged_history;
	for (const char *board : {"a", "b", "c", "d"})
		for (const char *suffix : {".summary", ".html", ".xml", ".log"})
			EXPECT_TRUE(exists(path(std::string("merged/") + board + suffix))) << board << suffix;
	process again;
	ASSERT_TRUE(again.start(LEDLAB_PATH, {"--merge", "--out", path("shard1"), path("shard1")},
	                        stdio_mode::pipes));
	EXPECT_EQ(again.wait_exit(20000), 2);
	EXPECT_NE(again.err.find("is not a shard's folder apart from"), std::string::npos) << again.err;
	SKIP_OR_FAIL_WITHOUT(missing_chromium(), "the index's browser tests", "LEDLINK_REQUIRE_READERS");
	auto one = rendered_index(folder.dir, path("one/index.html"));
	auto merged = rendered_index(folder.dir, path("merged/index.html"));
	EXPECT_EQ(one.size(), 6U) << one.count("error");
	// The same rows, but for the figures the boards' sessions measured, and
	// for where a failing board first failed: the shards' sessions are not
	// the one run's, and on a loaded machine the wrong board may fail one
	// more check in one of them.
	for (auto *index : {&one, &merged})
		for (auto &[key, shown] : *index) {
			shown = std::regex_replace(shown, std::regex("[0-9]+"), "N");
			if (shown.compare(0, 5, "FAIL|") == 0)
				shown = std::regex_replace(shown, std::regex(R"(^FAIL\|\|[^|]*\|[^|]*\|)"),
				                           "FAIL||");
		}
	EXPECT_EQ(merged, one);
}

struct bad_lab_case {
	const char *name;
	std::string text;
	std::string said; // on standard error
};

void PrintTo(const bad_lab_case &c, std::ostream *os)
{
	*os << c.name;
}

class bad_lab_file : public lab_fixture, public testing::WithParamInterface<bad_lab_case> {};

TEST_P(bad_lab_file, is_a_usage_error_naming_its_line)
{
	lab_text = GetParam().text;
	EXPECT_EQ(run({}), 2) << lab.out << lab.err;
	EXPECT_NE(lab.err.find(GetParam().said), std::string::npos) << lab.err;
	EXPECT_EQ(count_of(lab.err, "\n"), 1) << lab.err;
	EXPECT_FALSE(exists(path("out"))) << "a bad lab file made the folder";
}

INSTANTIATE_TEST_SUITE_P(
        ledlab, bad_lab_file,
        testing::Values(
                bad_lab_case{"no_link", "# boards\n\nb1 r1 c1\nb2\n", "lab.txt:4: board b2 has no link"},
                bad_lab_case{"name_twice", "b1 r1 c1\nb2 r2 c2\n  b1 r3 c3\n",
                             "lab.txt:3: the name b1 is given twice"},
                bad_lab_case{"name_with_a_slash", "../b r1 c1\n", "lab.txt:1: the name \"../b\" is not one"},
                bad_lab_case{"name_too_long", std::string(65, 'n') + " r c\n", "lab.txt:1: the name"},
                bad_lab_case{"property_without_key", "b1 r1 c1 =x\n", "lab.txt:1: \"=x\" is not KEY=VALUE"},
                bad_lab_case{"word_after_properties", "b1 r1 c1 fw=1 c2\n",
                             "lab.txt:1: \"c2\" is not KEY=VALUE"},
                bad_lab_case{"link_like_an_option", "b1 --wait 3\n",
                             "lab.txt:1: board b1: a link that starts with -"}));

} // namespace
