// Destination application launch, observed through stand-in launchers that
// record their argument vectors (installed in the sandbox's private /usr).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "launch.h"

namespace fs = std::filesystem;

namespace {

using Record = std::vector<std::string>;  // program file, argv[0], argv[1], ...

const char kXdgOpen[] = "/usr/bin/xdg-open";
const char kGnomeOpen[] = "/usr/bin/gnome-open";
const char kXdgEmail[] = "/usr/bin/xdg-email";

enum Installed : unsigned { NONE = 0, XDG_OPEN = 1, GNOME_OPEN = 2, XDG_EMAIL = 4 };

class Launch : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/qdxr-launch-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_rec = m_dir + "/rec";
        fs::create_directories(m_rec);
        setenv("QDXR_LAUNCH_REC", m_rec.c_str(), 1);
        removeLaunchers();
    }
    void TearDown() override
    {
        removeLaunchers();
        fs::remove_all(m_dir);
        unsetenv("QDXR_LAUNCH_REC");
        // Frees every node from every makeJob call in this test, including lists that a later call
        // replaced.
        for (ImageFileList* n : m_nodes)
            delete n;
    }
    static void removeLaunchers()
    {
        for (const char* p : {kXdgOpen, kGnomeOpen, kXdgEmail})
            fs::remove(p);
    }
    // Copies the recorder binary named by QDXR_ARGV_RECORDER to path, creating parent directories
    // and replacing an earlier copy; mode 0644 gives a file that is present but not executable.
    static void installRecorder(const std::string& path, fs::perms mode = fs::perms(0755))
    {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(QDXR_ARGV_RECORDER, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, mode);
    }
    static void install(unsigned which)
    {
        if (which & XDG_OPEN)
            installRecorder(kXdgOpen);
        if (which & GNOME_OPEN)
            installRecorder(kGnomeOpen);
        if (which & XDG_EMAIL)
            installRecorder(kXdgEmail);
    }

    // A job with the given destination and files, in page order.
    void makeJob(const char* app, const std::vector<std::string>& files)
    {
        // Resets the whole job, so repeated calls in one test each start from a clean struct.
        m_job = QuilDXR_PushScan_DEV{};
        snprintf(m_job.appCode, sizeof m_job.appCode, "%s", app);
        snprintf(m_job.strDstFolderPath, sizeof m_job.strDstFolderPath, "/home/u/Scan Folder/");
        // tail always addresses the link to fill next, first the list head and then the newest
        // node's next, so nodes are appended in page order; with no files the head stays null and
        // nPages is 0.
        ImageFileList** tail = &m_job.pImageFileList;
        for (const auto& f : files) {
            auto* n = new ImageFileList{};
            n->nFileType = 2;
            snprintf(n->filePath, sizeof n->filePath, "%s", f.c_str());
            m_nodes.push_back(n);
            *tail = n;
            tail = &n->next;
        }
        m_job.nPages = static_cast<int>(files.size());
    }

    std::vector<Record> records() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_rec))
            if (e.path().filename().string()[0] != '.')
                names.push_back(e.path().string());
        // Names are zero-padded pids, so sorting them as text gives numeric order, and therefore
        // start order.
        std::sort(names.begin(), names.end());
        std::vector<Record> v;
        for (const auto& n : names) {
            std::ifstream in(n);
            Record r;
            for (std::string line; std::getline(in, line);)
                r.push_back(line);
            v.push_back(r);
        }
        return v;
    }

    // Waits for `count` launches, then a little longer so that any extra
    // launch would show too.
    std::vector<Record> awaitRecords(size_t count) const
    {
        // Polls every 20 ms for at most 20 s. The extra 200 ms lets an unexpected launch show up
        // so that equality checks catch it; with count 0 it is only those 200 ms.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (records().size() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return records();
    }

    static void expectNoChildLeft()
    {
        // Neither a running child nor a zombie is left to this process.
        errno = 0;
        // With WNOHANG, waitpid returns 0 for a child that is still running and its pid for a
        // zombie; only -1 with ECHILD shows that invokeApp left this process no child at all.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    std::string m_dir, m_rec;
    QuilDXR_PushScan_DEV m_job{};
    std::vector<ImageFileList*> m_nodes;
};

const std::vector<std::string> kThreePages = {"/home/u/Scan Folder/scan 1.jpg", "/home/u/Scan Folder/scan 2.jpg",
                                              "/home/u/Scan Folder/scan 3.jpg"};

// --- Launches that happen ------------------------------------------------------

struct LaunchCase {
    const char* name;
    unsigned installed;
    const char* app;
    std::vector<std::string> files;
    // One Record per launch, in start order; empty when nothing may start.
    std::vector<Record> expected;
};

// Makes gtest print a case by its name instead of a byte dump.
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class LaunchTest : public Launch, public testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchTest, ArgumentVectors)
{
    const LaunchCase& c = GetParam();
    install(c.installed);
    makeJob(c.app, c.files);
    ASSERT_EQ(invokeApp(&m_job), 0);
    expectNoChildLeft();
    EXPECT_EQ(awaitRecords(c.expected.size()), c.expected);
}

// The cases show xdg-open chosen over gnome-open when both exist, and xdg-email used only together
// with xdg-open. In the last case invokeApp still returns 0; the missing xdg-email shows only as
// no record.
const LaunchCase kLaunches[] = {
    {"xdg email attaches every page in order", XDG_OPEN | XDG_EMAIL, "email", kThreePages,
     {{kXdgEmail, "xdg-email", "--attach", kThreePages[0], "--attach", kThreePages[1], "--attach", kThreePages[2]}}},
    {"gnome email is one mailto argument", GNOME_OPEN | XDG_EMAIL, "email", kThreePages,
     {{kGnomeOpen, "gnome-open",
       "mailto:?attach=" + kThreePages[0] + "&attach=" + kThreePages[1] + "&attach=" + kThreePages[2]}}},
    {"gnome email with one file", GNOME_OPEN, "email", {"/s/a.pdf"},
     {{kGnomeOpen, "gnome-open", "mailto:?attach=/s/a.pdf"}}},
    {"destination word ignores case", XDG_OPEN | XDG_EMAIL, "EMail", {"/s/a.pdf"},
     {{kXdgEmail, "xdg-email", "--attach", "/s/a.pdf"}}},
    {"xdg file opens the folder", XDG_OPEN | GNOME_OPEN, "file", kThreePages,
     {{kXdgOpen, "xdg-open", "/home/u/Scan Folder/"}}},
    {"gnome file opens the folder", GNOME_OPEN, "file", {"/s/a.tiff"},
     {{kGnomeOpen, "gnome-open", "/home/u/Scan Folder/"}}},
    {"xdg viewer once per page in order", XDG_OPEN, "viewer", kThreePages,
     {{kXdgOpen, "xdg-open", kThreePages[0]}, {kXdgOpen, "xdg-open", kThreePages[1]},
      {kXdgOpen, "xdg-open", kThreePages[2]}}},
    {"gnome viewer", GNOME_OPEN, "viewer", {"/s/a.pdf"}, {{kGnomeOpen, "gnome-open", "/s/a.pdf"}}},
    {"other destination launches nothing", XDG_OPEN | XDG_EMAIL, "cloud", kThreePages, {}},
    {"xdg email without xdg-email: child fails unseen", XDG_OPEN, "email", kThreePages, {}},
};

// gtest does not accept the spaces in the case names, so test names are built from the index:
// case0, case1 and so on.
INSTANTIATE_TEST_SUITE_P(Cases, LaunchTest, testing::ValuesIn(kLaunches),
                         [](const testing::TestParamInfo<LaunchCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(Launch, XdgOpenNotExecutableFallsBackToGnome)
{
    // An xdg-open that exists but cannot run, so the page has to go through gnome-open.
    installRecorder(kXdgOpen, fs::perms(0644));
    install(GNOME_OPEN);
    makeJob("viewer", {"/s/a.pdf"});
    ASSERT_EQ(invokeApp(&m_job), 0);
    EXPECT_EQ(awaitRecords(1), (std::vector<Record>{{kGnomeOpen, "gnome-open", "/s/a.pdf"}}));
}

TEST_F(Launch, GnomeMailtoHoldsManyLongPaths)
{
    install(GNOME_OPEN);
    std::vector<std::string> files;
    std::string expected;
    for (int i = 0; i < 60; ++i) {
        // "/s/", 500 copies of one letter, the index and ".jpg" make 508 or 509 characters, padded
        // with 'z' to 511; for i = 0 that is 3 + 500 + 1 + 4 = 508, so three 'z' are added.
        std::string p = "/s/" + std::string(500, static_cast<char>('a' + i % 26)) + std::to_string(i) + ".jpg";
        p.resize(511, 'z');
        files.push_back(p);
        // The single expected argument is 15 + 511 + 59 × (8 + 511) = 31147 characters long.
        expected += (i == 0 ? "mailto:?attach=" : "&attach=") + p;
    }
    makeJob("email", files);
    ASSERT_EQ(invokeApp(&m_job), 0);
    EXPECT_EQ(awaitRecords(1), (std::vector<Record>{{kGnomeOpen, "gnome-open", expected}}));
}

TEST_F(Launch, ApplicationsRunOnWithoutBeingWaitedFor)
{
    // The stand-ins keep running until the hold file appears: both pages
    // must be launched, and invokeApp back, while they still run.
    std::string hold = m_dir + "/release";
    setenv("QDXR_LAUNCH_HOLD", hold.c_str(), 1);
    install(XDG_OPEN);
    makeJob("viewer", {"/s/p1.jpg", "/s/p2.jpg"});
    EXPECT_EQ(invokeApp(&m_job), 0);
    expectNoChildLeft();
    EXPECT_EQ(awaitRecords(2).size(), 2u);
    std::ofstream(hold).put('x');
    unsetenv("QDXR_LAUNCH_HOLD");
}

TEST_F(Launch, WorksWithChildSignalIgnored)
{
    // The scan application lets the kernel reap its children.
    auto old = signal(SIGCHLD, SIG_IGN);
    install(XDG_OPEN);
    makeJob("viewer", {"/s/p1.jpg", "/s/p2.jpg"});
    EXPECT_EQ(invokeApp(&m_job), 0);
    signal(SIGCHLD, old);
    expectNoChildLeft();
    EXPECT_EQ(awaitRecords(2), (std::vector<Record>{{kXdgOpen, "xdg-open", "/s/p1.jpg"}, {kXdgOpen, "xdg-open", "/s/p2.jpg"}}));
}

// --- OCR ------------------------------------------------------------------------

TEST_F(Launch, OcrRunsOncePerFileWithItsBaseName)
{
    // The OCR program must run the same way whichever launcher family is present; launchers and
    // records are cleared between the two rounds.
    for (unsigned family : {XDG_OPEN, GNOME_OPEN}) {
        SCOPED_TRACE(family);
        removeLaunchers();
        fs::remove_all(m_rec);
        fs::create_directories(m_rec);
        install(family);
        // The space in the directory must not split the path, and argv[0] is expected to be the
        // base name, readtext.
        std::string ocr = m_dir + "/OCR Tools/readtext";
        installRecorder(ocr);
        makeJob("ocr", {"/s/p1.jpg", "/s/p2.jpg"});
        snprintf(m_job.strOCRPath, sizeof m_job.strOCRPath, "%s", ocr.c_str());
        ASSERT_EQ(invokeApp(&m_job), 0);
        expectNoChildLeft();
        EXPECT_EQ(awaitRecords(2), (std::vector<Record>{{ocr, "readtext", "/s/p1.jpg"}, {ocr, "readtext", "/s/p2.jpg"}}));
    }
}

struct BadOcrCase {
    const char* name;
    const char* path;  // "@" stands for the test's directory
    fs::perms mode;    // of the installed file; none() installs nothing
};

void PrintTo(const BadOcrCase& c, std::ostream* os) { *os << c.name; }

class BadOcrTest : public Launch, public testing::WithParamInterface<BadOcrCase> {};

TEST_P(BadOcrTest, GivesMinusTwoAndStartsNothing)
{
    const BadOcrCase& c = GetParam();
    install(XDG_OPEN);
    std::string path = c.path;
    // A leading '@' is replaced by the fixture's temporary directory, so "@" alone names that
    // directory itself.
    if (!path.empty() && path[0] == '@')
        path = m_dir + path.substr(1);
    if (c.mode != fs::perms::none)
        installRecorder(path, c.mode);
    makeJob("ocr", {"/s/p1.jpg"});
    snprintf(m_job.strOCRPath, sizeof m_job.strOCRPath, "%s", path.c_str());
    // -2 for each bad OCR path, with xdg-open installed, and nothing started.
    EXPECT_EQ(invokeApp(&m_job), -2);
    EXPECT_TRUE(awaitRecords(0).empty());
}

const BadOcrCase kBadOcr[] = {
    {"empty path", "", fs::perms::none},
    {"missing", "@/nothing/here", fs::perms::none},
    {"not executable", "@/ocr/readtext", fs::perms(0644)},
    {"a directory", "@", fs::perms::none},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadOcrTest, testing::ValuesIn(kBadOcr),
                         [](const testing::TestParamInfo<BadOcrCase>& i) { return "case" + std::to_string(i.index); });

// --- Nothing to launch with -------------------------------------------------------

TEST_F(Launch, NoLauncherGivesMinusOneForEveryDestination)
{
    // xdg-email alone is no launcher family, so -1 comes back even with a valid OCR program and
    // for "cloud", which gives 0 when a launcher is present.
    install(XDG_EMAIL);  // not a launcher family by itself
    std::string ocr = m_dir + "/readtext";
    installRecorder(ocr);
    for (const char* app : {"email", "file", "viewer", "ocr", "cloud"}) {
        SCOPED_TRACE(app);
        makeJob(app, {"/s/p1.jpg"});
        snprintf(m_job.strOCRPath, sizeof m_job.strOCRPath, "%s", ocr.c_str());
        EXPECT_EQ(invokeApp(&m_job), -1);
    }
    EXPECT_TRUE(awaitRecords(0).empty());
}

TEST_F(Launch, EmptyFileListGivesMinusOne)
{
    install(XDG_OPEN | XDG_EMAIL);
    for (const char* app : {"email", "file", "viewer", "ocr"}) {
        SCOPED_TRACE(app);
        makeJob(app, {});
        // -1 for each destination tried here even though launchers are installed.
        EXPECT_EQ(invokeApp(&m_job), -1);
    }
    EXPECT_TRUE(awaitRecords(0).empty());
}

}  // namespace
