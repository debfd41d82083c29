// The simulated backend, driven through the loader the way the scan
// session drives it.
#include "simfixture.h"
#include "simpage.h"

namespace {

using namespace qdxrsim;

// One delivered page: the parameters reported after its start, and every line read, in order.
struct Page {
    SANE_Parameters params{};
    std::vector<std::vector<SANE_Byte>> lines;
};

// What runPages returns; end stays GOOD only when maxPages pages finished without a failing
// status.
struct Job {
    SANE_Status end = SANE_STATUS_GOOD;  // status that ended the page loop
    std::vector<Page> pages;             // complete pages
    int linesBeforeFailure = 0;          // of a page that failed while reading
};

class Sim : public SimFixture {
protected:
    // The base SetUp may skip outside the sandbox or fail, and installing a backend then would act
    // on a fixture that is not ready; otherwise every test starts with the plain backend at
    // kLibBackend.
    void SetUp() override
    {
        SimFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        install(SIM_LIB_PLAIN, kLibBackend);
    }

    // The value is passed by address, so the copy v must outlive the call, which it does as a
    // parameter.
    SANE_Status setInt(int opt, SANE_Word v)
    {
        return sane_control_option(h_, opt, SANE_ACTION_SET_VALUE, &v, nullptr);
    }
    SANE_Status setStr(int opt, const char* s)
    {
        // sane_control_option takes a non-const void pointer even for a string being set.
        return sane_control_option(h_, opt, SANE_ACTION_SET_VALUE, const_cast<char*>(s), nullptr);
    }
    std::string getStr(int opt)
    {
        // A zeroed 256-byte buffer, so the string returned ends at the first NUL the backend
        // leaves.
        char buf[256] = {};
        EXPECT_EQ(sane_control_option(h_, opt, SANE_ACTION_GET_VALUE, buf, nullptr), SANE_STATUS_GOOD);
        return buf;
    }

    // The session's page loop: start, parameters, one line per read.
    Job runPages(int maxPages = 100)
    {
        // Stops at the first status other than GOOD from start, parameters or a read and keeps it
        // in end, while EOF only ends the current page: with one sheet and duplex, starts 1 and 2
        // give pages, start 3 gives NO_DOCS and ends the job with two pages.
        Job job;
        for (int n = 0; n < maxPages; ++n) {
            job.end = sane_start(h_);
            if (job.end != SANE_STATUS_GOOD)
                return job;
            Page page;
            job.end = sane_get_parameters(h_, &page.params);
            if (job.end != SANE_STATUS_GOOD)
                return job;
            // Sized to one line; each read asks for exactly one line and expects a full one back.
            std::vector<SANE_Byte> buf(static_cast<size_t>(page.params.bytes_per_line));
            for (;;) {
                SANE_Int len = 0;
                SANE_Status st = sane_read(h_, buf.data(), page.params.bytes_per_line, &len);
                if (st == SANE_STATUS_EOF)
                    break;
                if (st != SANE_STATUS_GOOD) {
                    job.end = st;
                    // Lines read from the failing page before the fault; that page is not added to
                    // pages.
                    job.linesBeforeFailure = static_cast<int>(page.lines.size());
                    return job;
                }
                EXPECT_EQ(len, page.params.bytes_per_line);
                page.lines.push_back(buf);
            }
            job.pages.push_back(std::move(page));
        }
        return job;
    }

    // The order of these sets is the order RecordsTheSessionsCalls expects in the record: options
    // 13, 14, 4, 5, 3, then 7.
    void setupJob(const char* mode, int dpi, const char* paper, const char* duplex = "None")
    {
        ASSERT_EQ(openDevice(), SANE_STATUS_GOOD);
        ASSERT_EQ(setInt(OPT_BRIGHTNESS, 3), SANE_STATUS_GOOD);
        ASSERT_EQ(setInt(OPT_CONTRAST, 3), SANE_STATUS_GOOD);
        ASSERT_EQ(setInt(OPT_RESOLUTION, dpi), SANE_STATUS_GOOD);
        ASSERT_EQ(setStr(OPT_DUPLEX, duplex), SANE_STATUS_GOOD);
        ASSERT_EQ(setStr(OPT_MODE, mode), SANE_STATUS_GOOD);
        ASSERT_EQ(setStr(OPT_PAPER_SIZE, paper), SANE_STATUS_GOOD);
    }
};

// Bytes per line follow the mode: Color is 3 bytes per pixel (2480 × 3 = 7440), Grayscale 1, and
// Black and White packs 8 pixels per byte rounded up (583 pixels give 73 bytes, 2550 give 319).
TEST_F(Sim, PageGeometryFollowsTheOptions)
{
    struct Case {
        const char* mode;
        int dpi;
        const char* paper;
        int width, lines, bpl, depth;
        SANE_Frame format;
    } cases[] = {
        {"Color", 300, "A4", 2480, 3508, 7440, 8, SANE_FRAME_RGB},
        {"Grayscale", 200, "Letter", 1700, 2200, 1700, 8, SANE_FRAME_GRAY},
        {"Black and White", 100, "A5", 583, 827, 73, 1, SANE_FRAME_GRAY},
        {"Black and White", 300, "8.5\"x13\"", 2550, 3900, 319, 1, SANE_FRAME_GRAY},
        {"Grayscale", 150, "A6-R", 874, 620, 874, 8, SANE_FRAME_GRAY},
        {"Color", 600, "Legal", 5100, 8400, 15300, 8, SANE_FRAME_RGB},
        {"Grayscale", 100, "8.5\"x13.4\"", 850, 1340, 850, 8, SANE_FRAME_GRAY},
    };
    for (const Case& c : cases) {
        // Each case opens a fresh handle through setupJob and closes and exits at its end.
        setupJob(c.mode, c.dpi, c.paper);
        ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.pixels_per_line, c.width) << c.mode << " " << c.paper;
        EXPECT_EQ(p.lines, c.lines) << c.mode << " " << c.paper;
        EXPECT_EQ(p.bytes_per_line, c.bpl) << c.mode << " " << c.paper;
        EXPECT_EQ(p.depth, c.depth) << c.mode << " " << c.paper;
        EXPECT_EQ(p.format, c.format) << c.mode << " " << c.paper;
        EXPECT_TRUE(p.last_frame);
        sane_cancel(h_);
        sane_close(h_);
        h_ = nullptr;
        sane_exit();
    }
}

// One sheet with duplex gives two sides and then NO_DOCS; every line must equal what simLine
// builds for that page, line and mode.
TEST_F(Sim, DeliversThePatternLineByLine)
{
    writeConf("sheets=1\n");
    for (const char* mode : {"Color", "Grayscale", "Black and White"}) {
        setupJob(mode, 100, "A6", "Flip on Long Edge");
        Job job = runPages();
        EXPECT_EQ(job.end, SANE_STATUS_NO_DOCS) << mode;
        ASSERT_EQ(job.pages.size(), 2u) << mode;
        // Maps the mode word to simpage's mode constants for simLine.
        int m = strcmp(mode, "Color") == 0 ? kModeColor : strcmp(mode, "Grayscale") == 0 ? kModeGray : kModeLineart;
        for (int pageNo = 1; pageNo <= 2; ++pageNo) {
            const Page& page = job.pages[static_cast<size_t>(pageNo - 1)];
            ASSERT_EQ(page.lines.size(), static_cast<size_t>(page.params.lines));
            std::vector<unsigned char> expected(static_cast<size_t>(page.params.bytes_per_line));
            for (int y = 0; y < page.params.lines; ++y) {
                simLine(pageNo, y, m, page.params.pixels_per_line, expected.data());
                ASSERT_EQ(page.lines[static_cast<size_t>(y)], expected) << mode << " page " << pageNo << " line " << y;
            }
        }
        // The two sides differ.
        EXPECT_NE(job.pages[0].lines, job.pages[1].lines) << mode;
        sane_close(h_);
        h_ = nullptr;
        sane_exit();
    }
}

// 30 pixels fill 4 bytes, 32 bits, so the low 2 bits of the last byte are padding; pixel x sits at
// bit 7 - x % 8 of byte x / 8, so pixel 9 is bit 6 of byte 1.
TEST_F(Sim, BlackAndWhiteBitOrder)
{
    // Page 1, line 0: the first 8 pixels are the page's black bar, the next 8 not.
    unsigned char line[4];
    simLine(1, 0, kModeLineart, 30, line);
    EXPECT_EQ(line[0], 0xff);
    // Padding bits beyond the width stay clear.
    EXPECT_EQ(line[3] & 0x03, 0);
    for (int x = 8; x < 30; ++x)
        EXPECT_EQ((line[x / 8] >> (7 - x % 8)) & 1, simBlack(1, x, 0) ? 1 : 0) << x;
}

TEST_F(Sim, ShortReadsContinueTheLine)
{
    setupJob("Grayscale", 100, "A6");
    ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> got;
    SANE_Byte buf[100];
    while (static_cast<int>(got.size()) < 2 * p.bytes_per_line) {
        SANE_Int len = 0;
        ASSERT_EQ(sane_read(h_, buf, sizeof buf, &len), SANE_STATUS_GOOD);
        ASSERT_GT(len, 0);
        got.insert(got.end(), buf, buf + len);
    }
    std::vector<unsigned char> expected(2 * static_cast<size_t>(p.bytes_per_line));
    simLine(1, 0, kModeGray, p.pixels_per_line, expected.data());
    simLine(1, 1, kModeGray, p.pixels_per_line, expected.data() + p.bytes_per_line);
    EXPECT_EQ(got, expected);
}

// Pages are sheets times sides, and zero sheets gives none at all.
TEST_F(Sim, FeederEmptiesAfterTheLastSide)
{
    struct Case {
        int sheets;
        const char* duplex;
        size_t pages;
    } cases[] = {
        {2, "None", 2},
        {2, "Flip on Long Edge", 4},
        {3, "Flip on Short Edge", 6},
        {0, "None", 0},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(dir_ / "record", ec);
        writeConf("sheets=" + std::to_string(c.sheets) + "\n");
        setupJob("Grayscale", 100, "A6", c.duplex);
        Job job = runPages();
        EXPECT_EQ(job.end, SANE_STATUS_NO_DOCS) << c.duplex;
        EXPECT_EQ(job.pages.size(), c.pages) << c.duplex;
        // The start one past the last page is recorded with status 7, which is
        // SANE_STATUS_NO_DOCS: 2 sheets in duplex give 4 pages and the record "start 5 7".
        EXPECT_EQ(recordedWith("start").back(), "start " + std::to_string(c.pages + 1) + " 7");
        // One read-eof record per completed page.
        EXPECT_EQ(recordedWith("read-eof").size(), c.pages);
        // Empty stays empty.
        EXPECT_EQ(sane_start(h_), SANE_STATUS_NO_DOCS);
        sane_close(h_);
        h_ = nullptr;
        sane_exit();
    }
}

TEST_F(Sim, InjectedFaults)
{
    struct Case {
        const char* conf;
        SANE_Status end;
        size_t completePages;
        int linesBeforeFailure;
        const char* recordLine;
    } cases[] = {
        {"sheets=3\nfail_start=2:JAMMED\n", SANE_STATUS_JAMMED, 1, 0, "start 2 6"},
        {"sheets=3\nfail_start=1:COVER_OPEN\n", SANE_STATUS_COVER_OPEN, 0, 0, "start 1 8"},
        {"sheets=3\nfail_start=3:SANE_STATUS_CANCELLED\n", SANE_STATUS_CANCELLED, 2, 0, "start 3 2"},
        {"sheets=2\nfail_read=2:10:IO_ERROR\n", SANE_STATUS_IO_ERROR, 1, 10, "read-error 2 10 9"},
        {"sheets=1\nfail_read=1:0:9\n", SANE_STATUS_IO_ERROR, 0, 0, "read-error 1 0 9"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(dir_ / "record", ec);
        writeConf(c.conf);
        setupJob("Grayscale", 100, "A6");
        Job job = runPages();
        EXPECT_EQ(job.end, c.end) << c.conf;
        EXPECT_EQ(job.pages.size(), c.completePages) << c.conf;
        EXPECT_EQ(job.linesBeforeFailure, c.linesBeforeFailure) << c.conf;
        EXPECT_TRUE(recorded(c.recordLine)) << c.conf;
        sane_close(h_);
        h_ = nullptr;
        sane_exit();
    }
}

// The fault fires once: after start 2 jams, a new page loop gets the same sheet, reads one page
// and ends with NO_DOCS.
TEST_F(Sim, StartFaultIsOneShot)
{
    writeConf("sheets=2\nfail_start=2:JAMMED\n");
    setupJob("Grayscale", 100, "A6");
    Job first = runPages();
    EXPECT_EQ(first.end, SANE_STATUS_JAMMED);
    // The jammed sheet is still there.
    Job rest = runPages();
    EXPECT_EQ(rest.end, SANE_STATUS_NO_DOCS);
    EXPECT_EQ(rest.pages.size(), 1u);
}

// short_page=1:5 ends page 1 after 5 lines although its parameters announce 583, and depth0=2
// makes page 2 report depth 0 while still delivering every line; page 3 is normal again.
TEST_F(Sim, ShortPageAndZeroDepth)
{
    writeConf("sheets=3\nshort_page=1:5\ndepth0=2\n");
    setupJob("Grayscale", 100, "A6");
    Job job = runPages();
    EXPECT_EQ(job.end, SANE_STATUS_NO_DOCS);
    ASSERT_EQ(job.pages.size(), 3u);
    // Announced in full, ended early.
    EXPECT_EQ(job.pages[0].params.lines, 583);
    EXPECT_EQ(job.pages[0].lines.size(), 5u);
    EXPECT_TRUE(recorded("read-eof 1 5"));
    EXPECT_EQ(job.pages[1].params.depth, 0);
    EXPECT_EQ(job.pages[1].lines.size(), 583u);
    EXPECT_EQ(job.pages[2].params.depth, 8);
}

// Words must match exactly, so a different spelling, case or trailing space is refused; 99 and
// 1201 dpi are refused and 1200 accepted, brightness 0 and 6 are refused, and the area and count
// options cannot be set.
TEST_F(Sim, RefusesValuesItDoesNotOffer)
{
    ASSERT_EQ(openDevice(), SANE_STATUS_GOOD);
    struct Case {
        int opt;
        const char* word;  // null: integer option
        SANE_Word value;
        SANE_Status expected;
    } cases[] = {
        {OPT_MODE, "Colour", 0, SANE_STATUS_INVAL},
        {OPT_MODE, "color", 0, SANE_STATUS_INVAL},
        {OPT_DUPLEX, "Flip on Long Edge ", 0, SANE_STATUS_INVAL},
        {OPT_PAPER_SIZE, "A3", 0, SANE_STATUS_INVAL},
        {OPT_PAPER_SIZE, "Long Paper", 0, SANE_STATUS_GOOD},
        {OPT_RESOLUTION, nullptr, 99, SANE_STATUS_INVAL},
        {OPT_RESOLUTION, nullptr, 1201, SANE_STATUS_INVAL},
        {OPT_RESOLUTION, nullptr, 1200, SANE_STATUS_GOOD},
        {OPT_BRIGHTNESS, nullptr, 0, SANE_STATUS_INVAL},
        {OPT_BRIGHTNESS, nullptr, 6, SANE_STATUS_INVAL},
        {OPT_CONTRAST, nullptr, 5, SANE_STATUS_GOOD},
        {OPT_TL_X, nullptr, 0, SANE_STATUS_INVAL},
        {OPT_NUM_OPTIONS, nullptr, 0, SANE_STATUS_INVAL},
    };
    for (const Case& c : cases) {
        SANE_Status st = c.word ? setStr(c.opt, c.word) : setInt(c.opt, c.value);
        EXPECT_EQ(st, c.expected) << c.opt << " " << (c.word ? c.word : std::to_string(c.value));
    }
    // Refused words leave the setting alone.
    EXPECT_EQ(getStr(OPT_MODE), "Color");
    EXPECT_EQ(getStr(OPT_DUPLEX), "None");
    EXPECT_EQ(getStr(OPT_PAPER_SIZE), "Long Paper");
    // Refused sets are still recorded, with status 4 (INVAL) and the value that was tried.
    EXPECT_TRUE(recorded("option 3 4 Colour"));
    EXPECT_TRUE(recorded("option 4 4 99"));
    EXPECT_TRUE(recorded("option 7 0 Long Paper"));
}

// The config's comment line and the spaces around '=' are accepted, and the whole session appears
// in call order; B5(JIS) at 150 dpi is 1075 pixels by 1518 lines, and its 135 bytes per line are
// 1075 / 8 rounded up.
TEST_F(Sim, RecordsTheSessionsCalls)
{
    writeConf("# one sheet\nsheets = 1\n");
    setupJob("Black and White", 150, "B5(JIS)", "Flip on Short Edge");
    Job job = runPages();
    sane_cancel(h_);
    sane_close(h_);
    h_ = nullptr;
    sane_exit();
    const std::vector<std::string> expected = {
        "init 0 plain /usr/lib/sane/libsane-quildxr.so",
        "open 0 quildxr:libusb:001:002",
        "option 13 0 3",
        "option 14 0 3",
        "option 4 0 150",
        "option 5 0 Flip on Short Edge",
        "option 3 0 Black and White",
        "option 7 0 B5(JIS)",
        "start 1 0",
        "params 1 0 1075 1518 135 1",
        "read-eof 1 1518",
        "start 2 0",
        "params 2 0 1075 1518 135 1",
        "read-eof 2 1518",
        "start 3 7",
        "cancel",
        "close",
        "exit",
    };
    EXPECT_EQ(record(), expected);
}

TEST_F(Sim, OptionFaultAndBadConfigLines)
{
    writeConf("option_status=5:INVAL\nsheets=two\nfrobnicate=1\nfail_start=1\n");
    ASSERT_EQ(openDevice(), SANE_STATUS_GOOD);
    // option_status=5:INVAL makes every set of option 5, the duplex option, fail, and the setting
    // stays at None.
    EXPECT_EQ(setStr(OPT_DUPLEX, "Flip on Long Edge"), SANE_STATUS_INVAL);
    EXPECT_EQ(getStr(OPT_DUPLEX), "None");
    // Three lines are reported bad: a count that is not a number, an unknown key, and a fail_start
    // without a status.
    EXPECT_EQ(recordedWith("conf-bad").size(), 3u);
    // Bad lines fall back to the defaults: one sheet, no fault.
    Job job = runPages();
    EXPECT_EQ(job.end, SANE_STATUS_NO_DOCS);
    EXPECT_EQ(job.pages.size(), 1u);
}

// With accept_words pointing at a .po file, a word that has a translation is accepted only as that
// translation, an empty msgstr keeps the English word, a msgstr split over several lines is
// joined, escaped quotes are unescaped, and words absent from the file stay as they are.
TEST_F(Sim, LanguageModeOffersOnlyTheTranslations)
{
    writeFile(dir_ / "de.po",
              "msgid \"\"\n"
              "msgstr \"\"\n"
              "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
              "\n"
              "msgid \"Color\"\n"
              "msgstr \"Farbe\"\n"
              "\n"
              "# no translation: stays English\n"
              "msgid \"Grayscale\"\n"
              "msgstr \"\"\n"
              "\n"
              "msgid \"Flip on Long Edge\"\n"
              "msgstr \"\"\n"
              "\"Bindung an der \"\n"
              "\"langen Kante\"\n"
              "\n"
              "msgid \"8.5\\\"x13\\\"\"\n"
              "msgstr \"8,5\\\"x13\\\"\"\n");
    writeConf("accept_words=" + (dir_ / "de.po").string() + "\n");
    ASSERT_EQ(openDevice(), SANE_STATUS_GOOD);
    struct Case {
        int opt;
        const char* word;
        SANE_Status expected;
    } cases[] = {
        {OPT_MODE, "Color", SANE_STATUS_INVAL},
        {OPT_MODE, "Farbe", SANE_STATUS_GOOD},
        {OPT_MODE, "Grayscale", SANE_STATUS_GOOD},
        {OPT_DUPLEX, "Flip on Long Edge", SANE_STATUS_INVAL},
        {OPT_DUPLEX, "Bindung an der langen Kante", SANE_STATUS_GOOD},
        {OPT_PAPER_SIZE, "8.5\"x13\"", SANE_STATUS_INVAL},
        {OPT_PAPER_SIZE, "8,5\"x13\"", SANE_STATUS_GOOD},
        {OPT_PAPER_SIZE, "A4", SANE_STATUS_GOOD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(setStr(c.opt, c.word), c.expected) << c.word;
    // The descriptors offer the same words.
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, OPT_MODE);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_STRING_LIST);
    // The mode list offers the translated word at index 2 and ends at index 3, so it holds three
    // entries.
    EXPECT_STREQ(d->constraint.string_list[2], "Farbe");
    EXPECT_EQ(d->constraint.string_list[3], nullptr);
}

}  // namespace
