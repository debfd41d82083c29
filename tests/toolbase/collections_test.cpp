// The tool's containers: growth rule, capacity handling, insertion,
// argument checks, and the maps' bucket, iteration and block behaviour.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "collections.h"

namespace {

// Reads every element through GetAt into one vector of uint32_t, so the expectations for word and
// double-word arrays are written the same way.
template <typename A>
std::vector<uint32_t> items(const A& a)
{
    std::vector<uint32_t> out;
    for (int i = 0; i < a.GetSize(); ++i)
        out.push_back(static_cast<uint32_t>(a.GetAt(i)));
    return out;
}

// Empties the array, then appends each value with SetAtGrow at the current size, narrowed to
// uint16_t; growing one element at a time this way can leave capacity above the size.
template <typename A>
void fill(A& a, std::initializer_list<int> v)
{
    a.RemoveAll();
    for (int x : v)
        a.SetAtGrow(a.GetSize(), static_cast<uint16_t>(x));
}

// ---------------------------------------------------------------------------
// Growth

struct GrowthCase {
    const char* what;
    int start;      // first SetSize on an empty array (allocates exactly)
    int growBy;     // passed with the second SetSize
    int newSize;
    int capacity;   // expected after the second SetSize
};

// Worked rows: the step is 4 below 32 (1 + 4 = 5, 31 + 4 = 35), then size / 8 (100 + 12 = 112,
// 8199 + 1024 = 9223), then a flat 1024 (8200 + 1024 = 9224). A new size beyond capacity plus step
// is allocated exactly (100), a positive grow-by replaces the step (10 + 7 = 17), and 0 brings the
// rule back (10 + 4 = 14).
const GrowthCase kGrowth[] = {
    {"first allocation is exact, then step 4", 1, -1, 2, 5},
    {"step 4 just below 32", 31, -1, 32, 35},
    {"size / 8 from 32", 32, -1, 33, 36},
    {"size / 8 at 100", 100, -1, 101, 112},
    {"size / 8 up to 8199", 8199, -1, 8200, 9223},
    {"1024 from 8200", 8200, -1, 8201, 9224},
    {"1024 for large arrays", 20000, -1, 20001, 21024},
    {"new size above capacity plus step", 1, -1, 100, 100},
    {"stored grow-by", 10, 7, 11, 17},
    {"grow-by 0 restores the rule", 10, 0, 11, 14},
};

template <typename A>
void checkGrowth()
{
    // Each row starts from a fresh array, and the first check pins that the first allocation has
    // no slack, so the capacity after the second SetSize shows the step alone.
    for (const GrowthCase& c : kGrowth) {
        A a;
        a.SetSize(c.start);
        EXPECT_EQ(a.GetCapacity(), c.start) << c.what;
        a.SetSize(c.newSize, c.growBy);
        EXPECT_EQ(a.GetSize(), c.newSize) << c.what;
        EXPECT_EQ(a.GetCapacity(), c.capacity) << c.what;
    }
}

TEST(Arrays, GrowthRuleForEveryElementType)
{
    // The same table for three element types shows the rule does not depend on the element's size.
    checkGrowth<CWordArray>();
    checkGrowth<CDWordArray>();
    checkGrowth<CObArray>();
}

TEST(Arrays, StoredGrowByKeptByNegativeAndUsedAgain)
{
    CDWordArray a;
    a.SetSize(4, 10);
    // A negative grow-by keeps the 10 stored by the previous call: exact capacity 4 plus 10 gives
    // 14.
    a.SetSize(5, -1);
    EXPECT_EQ(a.GetCapacity(), 14);
    // 15 exceeds the capacity 14, so the stored step applies again: 14 + 10 = 24.
    a.SetSize(15);
    EXPECT_EQ(a.GetCapacity(), 24);
    EXPECT_EQ(a.GetGrowBy(), 10);
}

TEST(Arrays, SizeZeroFreesAndExposedElementsAreZero)
{
    CWordArray a;
    fill(a, {1, 2, 3, 4, 5});
    int cap = a.GetCapacity();
    a.SetSize(2);
    a.SetSize(5);  // within the capacity: the old 3, 4, 5 must not come back
    EXPECT_EQ(items(a), (std::vector<uint32_t>{1, 2, 0, 0, 0}));
    // Removing the first two of 1, 2, 0, 0, 0 and growing back to 5 must show zeros in the
    // reopened tail slots while the buffer stays the same size.
    a.RemoveAt(0, 2);
    a.SetSize(5);
    EXPECT_EQ(items(a), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(a.GetCapacity(), cap);
    // Only size 0 releases the buffer: capacity 0 and a null data pointer.
    a.SetSize(0);
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_EQ(a.GetData(), nullptr);
}

TEST(Arrays, RemoveAtKeepsCapacityAndFreeExtraReleases)
{
    CWordArray a;
    fill(a, {1, 2, 3, 4, 5, 6});
    int cap = a.GetCapacity();
    // The slack is required, or FreeExtra's shrink to the size could not be seen.
    ASSERT_GT(cap, 6);
    a.RemoveAt(1, 2);
    EXPECT_EQ(items(a), (std::vector<uint32_t>{1, 4, 5, 6}));
    EXPECT_EQ(a.GetCapacity(), cap);
    // FreeExtra trims capacity to the size, 4, and keeps the elements in order.
    a.FreeExtra();
    EXPECT_EQ(a.GetCapacity(), 4);
    EXPECT_EQ(items(a), (std::vector<uint32_t>{1, 4, 5, 6}));

    // Removing every element empties the array but keeps its buffer; FreeExtra on the empty array
    // is what frees it.
    a.RemoveAt(0, a.GetSize());
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_EQ(a.GetCapacity(), 4);
    a.FreeExtra();
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_EQ(a.GetData(), nullptr);
}

TEST(Arrays, InsertAtBothForms)
{
    struct Case {
        const char* what;
        std::function<void(CWordArray&, CWordArray&)> op;
        std::vector<uint32_t> expect;
    } cases[] = {
        {"inside: tail moves up", [](CWordArray& a, CWordArray&) { a.InsertAt(1, 9, 2); }, {1, 9, 9, 2, 3}},
        {"at the end", [](CWordArray& a, CWordArray&) { a.InsertAt(3, 9); }, {1, 2, 3, 9}},
        {"beyond the end: gap zero", [](CWordArray& a, CWordArray&) { a.InsertAt(5, 9, 2); }, {1, 2, 3, 0, 0, 9, 9}},
        {"other array inside", [](CWordArray& a, CWordArray& o) { a.InsertAt(1, &o); }, {1, 7, 8, 2, 3}},
        {"other array beyond the end", [](CWordArray& a, CWordArray& o) { a.InsertAt(4, &o); }, {1, 2, 3, 0, 7, 8}},
        {"empty other array: nothing",
         [](CWordArray& a, CWordArray&) {
             CWordArray e;
             a.InsertAt(0, &e);
         },
         {1, 2, 3}},
        {"array into itself", [](CWordArray& a, CWordArray&) { a.InsertAt(1, &a); }, {1, 1, 2, 3, 2, 3}},
    };
    // Every case starts from a = {1, 2, 3} and other = {7, 8}. Past the end the gap is
    // zero-filled: InsertAt(5, 9, 2) gives 1, 2, 3, 0, 0, 9, 9. Inserting an array into itself
    // copies its contents as they were before the move: {1, 2, 3} at 1 gives 1, 1, 2, 3, 2, 3.
    for (auto& c : cases) {
        CWordArray a, other;
        fill(a, {1, 2, 3});
        fill(other, {7, 8});
        c.op(a, other);
        EXPECT_EQ(items(a), c.expect) << c.what;
    }
}

TEST(Arrays, AppendCopyAndSetAtGrow)
{
    CDWordArray a, b;
    // SetAtGrow past the end makes the size index + 1 and zeroes the skipped slots.
    a.SetAtGrow(2, 5);
    EXPECT_EQ(items(a), (std::vector<uint32_t>{0, 0, 5}));
    b.SetAtGrow(0, 8);
    b.SetAtGrow(1, 9);
    // Append returns the index of the first appended element, the old size 3.
    EXPECT_EQ(a.Append(b), 3);
    EXPECT_EQ(items(a), (std::vector<uint32_t>{0, 0, 5, 8, 9}));
    a.Copy(b);
    EXPECT_EQ(items(a), (std::vector<uint32_t>{8, 9}));
    // Copying an array onto itself leaves it unchanged.
    a.Copy(a);
    EXPECT_EQ(items(a), (std::vector<uint32_t>{8, 9}));
}

// Every refused call throws "Invalid Arg!" and leaves the array as it was.
template <typename A, typename T>
void checkInvalidArgs(T v)
{
    // Each case gets a fresh array of size 3 with v at index 1, so any partial change made by a
    // refused call shows in the size or that element. The overflowing cases pass INT_MAX so that
    // index plus count exceeds int. A count of 0 is refused rather than ignored, and Append of an
    // array to itself is refused although InsertAt of an array into itself is allowed.
    struct Case {
        const char* what;
        std::function<void(A&)> op;
    } cases[] = {
        {"GetAt(-1)", [](A& a) { a.GetAt(-1); }},
        {"GetAt(size)", [](A& a) { a.GetAt(3); }},
        {"SetAt(-1)", [v](A& a) { a.SetAt(-1, v); }},
        {"SetAt(size)", [v](A& a) { a.SetAt(3, v); }},
        {"RemoveAt negative index", [](A& a) { a.RemoveAt(-1, 1); }},
        {"RemoveAt negative count", [](A& a) { a.RemoveAt(0, -1); }},
        {"RemoveAt beyond the size", [](A& a) { a.RemoveAt(2, 2); }},
        {"RemoveAt overflowing range", [](A& a) { a.RemoveAt(1, INT_MAX); }},
        {"InsertAt no other array", [](A& a) { a.InsertAt(0, static_cast<const A*>(nullptr)); }},
        {"InsertAt other at negative index", [](A& a) { a.InsertAt(-1, &a); }},
        {"InsertAt negative index", [v](A& a) { a.InsertAt(-1, v, 1); }},
        {"InsertAt count 0", [v](A& a) { a.InsertAt(0, v, 0); }},
        {"InsertAt overflowing count", [v](A& a) { a.InsertAt(2, v, INT_MAX); }},
        {"SetSize negative", [](A& a) { a.SetSize(-1); }},
        {"SetSize overflowing", [](A& a) { a.SetSize(INT_MAX); }},
        {"SetAtGrow negative", [v](A& a) { a.SetAtGrow(-1, v); }},
        {"SetAtGrow overflowing", [v](A& a) { a.SetAtGrow(INT_MAX, v); }},
        {"Append to itself", [](A& a) { a.Append(a); }},
    };
    for (auto& c : cases) {
        A a;
        a.SetSize(3);
        a.SetAt(1, v);
        // A call that returns normally is recorded as a failure; an exception of another type
        // leaves the test uncaught.
        try {
            c.op(a);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const CInvalidArgException& e) {
            EXPECT_STREQ(e.what(), "Invalid Arg!") << c.what;
        }
        EXPECT_EQ(a.GetSize(), 3) << c.what;
        EXPECT_EQ(a.GetAt(1), v) << c.what;
    }
}

TEST(Arrays, InvalidArgumentsInEveryArray)
{
    checkInvalidArgs<CWordArray, uint16_t>(7);
    checkInvalidArgs<CDWordArray, uint32_t>(7);
    // The static object only supplies a non-null pointer that stays valid for every lambda
    // capturing it.
    static CObject obj;
    checkInvalidArgs<CObArray, CObject*>(&obj);
}

TEST(Plex, CreateLinksInFrontAndRefusesBadSizes)
{
    CPlex* head = nullptr;
    // Create puts each new block at the head of the chain, so the older block follows the newer
    // one.
    CPlex* first = CPlex::Create(head, 10, 24);
    CPlex* second = CPlex::Create(head, 1, 8);
    EXPECT_EQ(head, second);
    EXPECT_EQ(second->pNext, first);
    // The first block's data must be zeroed over count times size, 10 times 24 = 240 bytes.
    const unsigned char* p = static_cast<unsigned char*>(first->data());
    for (int i = 0; i < 240; ++i)
        ASSERT_EQ(p[i], 0) << i;
    // Zero count, zero size, and a count times size that overflows size_t are all refused, and
    // head stays unchanged.
    for (auto [count, size] : {std::pair<size_t, size_t>{0, 24}, {10, 0}, {SIZE_MAX / 2, 4}})
        EXPECT_THROW(CPlex::Create(head, count, size), CInvalidArgException) << count << " x " << size;
    EXPECT_EQ(head, second);
    // Frees both blocks, starting from the head.
    head->FreeDataChain();
}

// ---------------------------------------------------------------------------
// Maps

std::vector<uint16_t> order(const CMapWordToPtr& m)
{
    std::vector<uint16_t> out;
    // GetNextAssoc advances pos and sets it to null after the last entry, so the keys come out in
    // iteration order.
    POSITION pos = m.GetStartPosition();
    while (pos) {
        uint16_t k;
        void* v;
        m.GetNextAssoc(pos, k, v);
        out.push_back(k);
    }
    return out;
}

TEST(Maps, IterationOrder)
{
    struct Case {
        const char* what;
        uint32_t buckets;
        std::vector<uint16_t> inserted;
        std::vector<uint16_t> expect;
    } cases[] = {
        {"keys 0 to 15 share bucket 0, newest first", 17,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"buckets in index order, key >> 4 modulo 17", 17, {0x10, 0x00, 0x110, 0x05, 0x20}, {0x05, 0x110, 0x00, 0x10, 0x20}},
        {"other bucket count", 31, {0x110, 0x10, 0x00}, {0x00, 0x10, 0x110}},
        {"existing key keeps its place", 17, {0x01, 0x02, 0x01}, {0x02, 0x01}},
    };
    // HashKey is key >> 4 and the bucket is that modulo the table size. With 17 buckets, 0x00,
    // 0x110 (0x11 = 17) and 0x05 share bucket 0 and are listed newest first, then 0x10 in bucket 1
    // and 0x20 in bucket 2. With 31 buckets, 0x110 lands in bucket 17, after 0x00 and 0x10.
    for (auto& c : cases) {
        CMapWordToPtr m;
        m.InitHashTable(c.buckets);
        for (uint16_t k : c.inserted)
            m[k] = reinterpret_cast<void*>(uintptr_t(k) + 1);
        EXPECT_EQ(order(m), c.expect) << c.what;
        void* v = nullptr;
        for (uint16_t k : c.inserted) {
            EXPECT_TRUE(m.Lookup(k, v)) << c.what;
            EXPECT_EQ(v, reinterpret_cast<void*>(uintptr_t(k) + 1)) << c.what;
        }
    }
}

TEST(Maps, BlocksOfTenAndCountZeroReleasesEverything)
{
    static_assert(sizeof(CMapWordToPtr::CAssoc) == 24);
    CMapWordToPtr m;
    EXPECT_EQ(m.GetStartPosition(), nullptr);
    for (uint16_t k = 0; k < 10; ++k)
        m[k] = nullptr;
    // Ten keys fill one block of ten exactly; the eleventh key allocates a second block and leaves
    // 9 entries free.
    EXPECT_EQ(m.GetBlockCount(), 1);
    EXPECT_EQ(m.GetFreeCount(), 0);
    // A block is handed out from its start.
    EXPECT_LT(&m[0], &m[1]);
    m[10] = nullptr;
    EXPECT_EQ(m.GetBlockCount(), 2);
    EXPECT_EQ(m.GetFreeCount(), 9);
    EXPECT_EQ(m.GetCount(), 11);

    EXPECT_FALSE(m.RemoveKey(500));
    EXPECT_TRUE(m.RemoveKey(3));
    EXPECT_FALSE(m.RemoveKey(3));
    // A removed entry goes back to the free list: 9 + 1 = 10.
    EXPECT_EQ(m.GetFreeCount(), 10);
    for (uint16_t k = 0; k <= 10; ++k)
        m.RemoveKey(k);
    EXPECT_EQ(m.GetCount(), 0);
    // Once the count reaches zero, every block is released, not just returned to the free list.
    EXPECT_EQ(m.GetBlockCount(), 0);
    EXPECT_EQ(m.GetFreeCount(), 0);
    EXPECT_EQ(m.GetStartPosition(), nullptr);
    m[7] = nullptr;
    EXPECT_EQ(m.GetBlockCount(), 1);
    // The emptied map keeps its default table of 17 buckets.
    EXPECT_EQ(m.GetHashTableSize(), 17u);
}

TEST(Maps, BlockSizeTableSizeAndAbsentKeys)
{
    // The constructor argument is the block size: with 3, four keys need two blocks; 0 falls back
    // to ten, leaving 10 - 4 = 6 free.
    CMapWordToOb custom(3), fallback(0);
    for (uint16_t k = 0; k < 4; ++k) {
        custom[k] = nullptr;
        fallback[k] = nullptr;
    }
    EXPECT_EQ(custom.GetBlockCount(), 2);
    EXPECT_EQ(fallback.GetFreeCount(), 6);

    CMapWordToPtr m;
    void* v = reinterpret_cast<void*>(1);
    // A failed Lookup leaves the output argument untouched.
    EXPECT_FALSE(m.Lookup(5, v));
    EXPECT_EQ(v, reinterpret_cast<void*>(1));
    EXPECT_EQ(m[5], nullptr);  // inserted with a null value
    EXPECT_EQ(m.GetCount(), 1);
    // A table cannot be replaced under entries; RemoveAll keeps the size.
    EXPECT_THROW(m.InitHashTable(31), CInvalidArgException);
    m.RemoveAll();
    // On the emptied map, a size of 0 leaves the table at 17.
    m.InitHashTable(0);
    EXPECT_EQ(m.GetHashTableSize(), 17u);
    m.InitHashTable(31, false);
    m.RemoveAll();
    EXPECT_EQ(m.GetHashTableSize(), 31u);
    // 0xABCD hashes to 0xABC: the low four bits are dropped.
    EXPECT_EQ(CMapWordToPtr::HashKey(0xABCD), 0xABCu);
}

}  // namespace
