// The daemon's reading of the per-user settings (PC name, listing switch)
// and of the device-model file "quildxr.conf".
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "dbglog.h"
#include "conf.h"
#include "saneload.h"
#include "settings.h"

namespace {

// The single vendor name given to every table entry, and so the only vendor netScannerMatch can
// find.
const char kVendor[] = "Quillmont";
constexpr size_t kConfLine = 4096;

// The supported-device table is replaced by every registration pass and read
// by the others running at the same time.
pthread_mutex_t g_tableLock = PTHREAD_MUTEX_INITIALIZER;
// The table and its count are read and replaced only under g_tableLock.
net_scanners_supported* net_scanners = nullptr;
int iNetScannerNum = 0;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two bytes from the four hexadecimal digits after a two-character prefix
// ("0x1234"); false when the token is shorter or not hexadecimal.
bool parseIdToken(const char* tok, uint8_t out[2])
{
    // The first six characters must exist. The two prefix characters are not checked, so "0x04b8"
    // gives bytes 0x04 and 0xb8.
    for (int i = 0; i < 6; ++i)
        if (tok[i] == '\0')
            return false;
    int d[4];
    for (int i = 0; i < 4; ++i)
        if ((d[i] = hexDigit(tok[2 + i])) < 0)
            return false;
    out[0] = static_cast<uint8_t>(d[0] * 16 + d[1]);
    out[1] = static_cast<uint8_t>(d[2] * 16 + d[3]);
    return true;
}

const char* skipSpace(const char* p)
{
    while (*p && isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// One classified line as a new entry, or null.
Scanner_IDs* parseConfLine(const char* line)
{
    if (strncmp(line, "DBG_LEVEL", 9) == 0) {
        DBG("DBG_LEVEL = %d \n", atoi(skipSpace(line + 9)));
        return nullptr;
    }
    Scanner_IDs id;
    // Zeroed so that fields a line type does not set stay zero in the table.
    memset(&id, 0, sizeof id);
    if (strncmp(line, "usb", 3) == 0) {
        const char* vendor = skipSpace(line + 3);
        // The vendor token is six characters; the product token follows
        // after white space.
        if (strnlen(vendor, 6) < 6)
            return nullptr;
        const char* product = skipSpace(vendor + 6);
        if (!parseIdToken(vendor, id.idVender) || !parseIdToken(product, id.idProduct)) {
            DBG("ignored usb line: %s\n", line);
            return nullptr;
        }
        id.type = 1;
    } else if (strncmp(line, "network", 7) == 0) {
        const char* model = skipSpace(line + 7);
        size_t n = 0;
        while (model[n] && !isspace(static_cast<unsigned char>(model[n])) && n < sizeof id.name - 1)
            ++n;
        memcpy(id.name, model, n);
        id.name[n] = '\0';
        id.type = 2;
    } else {
        return nullptr;
    }
    Scanner_IDs* e = static_cast<Scanner_IDs*>(malloc(sizeof(Scanner_IDs)));
    if (!e)
        return nullptr;
    *e = id;
    e->pNext = nullptr;
    return e;
}

void freeIdList(Scanner_IDs* p)
{
    while (p) {
        Scanner_IDs* next = p->pNext;
        free(p);
        p = next;
    }
}

}  // namespace

// hostname must hold PUSHD_HOSTNAME_SIZE bytes. A failed load is only logged, and the settings
// object's values are copied anyway. Returns 1 when the listing switch is on.
int ReadSettingData(char* hostname)
{
    UserSettings settings;
    LoadResult r = ReadUserSettings(settings);
    if (r != LoadResult::Ok)
        DBG("%s: %s\n", "ReadSettingData", LoadResultText(r));
    snprintf(hostname, PUSHD_HOSTNAME_SIZE, "%s", settings.pcname.c_str());
    return settings.listUp ? 1 : 0;
}

// Consumes pIDs on every path, and iNum <= 0 returns -1 with the table kept. At most iNum entries
// are filled, fewer if the list is shorter. The old table can be freed after unlock because
// readers only copy entries while holding the lock.
int ReadNetScanner(Scanner_IDs* pIDs, int iNum)
{
    myDbgFunc("%s: enter iNum=%d \n", "ReadNetScanner", iNum);
    net_scanners_supported* table = nullptr;
    if (iNum > 0)
        table = static_cast<net_scanners_supported*>(calloc(static_cast<size_t>(iNum), sizeof *table));
    if (!table) {
        freeIdList(pIDs);
        return -1;
    }
    int i = 0;
    for (Scanner_IDs* p = pIDs; p && i < iNum; p = p->pNext, ++i) {
        snprintf(table[i].vendor, sizeof table[i].vendor, "%s", kVendor);
        snprintf(table[i].model, sizeof table[i].model, "%s", p->name);
        table[i].type = p->type;
        // Two id bytes form one number, high byte first: {0x04, 0xb8} becomes 1208.
        table[i].vendor_id = p->idVender[0] * 256 + p->idVender[1];
        table[i].product_id = p->idProduct[0] * 256 + p->idProduct[1];
    }
    freeIdList(pIDs);
    pthread_mutex_lock(&g_tableLock);
    net_scanners_supported* old = net_scanners;
    net_scanners = table;
    iNetScannerNum = i;
    pthread_mutex_unlock(&g_tableLock);
    free(old);
    return 0;
}

// A missing file, or one without usable lines, leaves the current table as it is.
void ReadConf()
{
    myDbgFunc("%s: enter \n", "ReadConf");
    FILE* fp = sanei_config_open("quildxr.conf");
    if (!fp)
        return;
    Scanner_IDs* head = nullptr;
    Scanner_IDs** tail = &head;
    int num = 0;
    char line[kConfLine];
    while (sanei_config_read(line, sizeof line, fp)) {
        Scanner_IDs* e = parseConfLine(line);
        if (!e)
            continue;
        *tail = e;
        tail = &e->pNext;
        ++num;
    }
    fclose(fp);
    if (num > 0)
        ReadNetScanner(head, num);
}

int netScannerCount()
{
    pthread_mutex_lock(&g_tableLock);
    int n = iNetScannerNum;
    pthread_mutex_unlock(&g_tableLock);
    return n;
}

// The entry is copied under the lock, so the caller keeps a stable value even if a pass replaces
// the table.
bool netScannerAt(int i, net_scanners_supported* out)
{
    pthread_mutex_lock(&g_tableLock);
    bool ok = i >= 0 && i < iNetScannerNum;
    if (ok)
        *out = net_scanners[i];
    pthread_mutex_unlock(&g_tableLock);
    return ok;
}

// Returns the index of the first entry whose vendor equals vendor and whose model name occurs
// anywhere in model, both ignoring case. Model "X200 Pro" matches an entry "x200", and an entry
// with an empty model matches any model. Returns -1 when none match.
int netScannerMatch(const char* vendor, const char* model)
{
    int found = -1;
    pthread_mutex_lock(&g_tableLock);
    for (int i = 0; i < iNetScannerNum; ++i) {
        if (strcasecmp(net_scanners[i].vendor, vendor) == 0 && strcasestr(model, net_scanners[i].model)) {
            found = i;
            break;
        }
    }
    pthread_mutex_unlock(&g_tableLock);
    return found;
}
