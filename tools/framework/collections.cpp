/*
 * Implements the block allocator, the growable arrays and the 16-bit-keyed hash maps declared in
 * the header. A CPlex is one raw allocation whose header is padded to maximum alignment. Blocks
 * are chained through pNext and freed only as a whole chain; the maps carve their entries out of
 * them and recycle removed entries through a free list. CArrayOf keeps m_nSize live elements in a
 * buffer of m_nMaxSize, and every grow, insert or append goes through SetSize, so its growth rule
 * alone decides capacity.
 */
#include "collections.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Payload starts aligned for any element type.
constexpr size_t kPlexHeader = (sizeof(CPlex) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                               alignof(std::max_align_t);

}  // namespace

// ---------------------------------------------------------------------------
// CPlex

void* CPlex::data() { return reinterpret_cast<unsigned char*>(this) + kPlexHeader; }

CPlex* CPlex::Create(CPlex*& head, size_t count, size_t element_size)
{
    // The limit is checked by dividing rather than multiplying, so the product of count and
    // element_size cannot wrap before it is compared.
    if (count == 0 || element_size == 0 || count > (SIZE_MAX - kPlexHeader) / element_size)
        throw CInvalidArgException();
    size_t bytes = kPlexHeader + count * element_size;
    void* raw = ::operator new(bytes);
    // The whole block is zeroed, payload included, so entries placed in it later start from zero
    // bytes.
    memset(raw, 0, bytes);
    // Only the header is constructed here; the payload stays raw storage for the caller to
    // construct into.
    CPlex* p = new (raw) CPlex;
    // The new block goes in front, so the chain runs from newest to oldest.
    p->pNext = head;
    head = p;
    return p;
}

void CPlex::FreeDataChain()
{
    CPlex* p = this;
    while (p) {
        // The successor is read before the block is destroyed and its memory returned, because p
        // cannot be touched afterwards.
        CPlex* next = p->pNext;
        p->~CPlex();
        ::operator delete(static_cast<void*>(p));
        p = next;
    }
}

// ---------------------------------------------------------------------------
// Arrays

template <typename T>
int CArrayOf<T>::MaxElements()
{
    // Caps the element count so that the total byte count fits in an int; for uint32_t that is
    // INT_MAX / 4 = 536870911.
    return static_cast<int>(INT_MAX / sizeof(T));
}

template <typename T>
void CArrayOf<T>::SetSize(int nNewSize, int nGrowBy)
{
    if (nNewSize < 0 || nNewSize > MaxElements())
        throw CInvalidArgException();
    if (nGrowBy >= 0)
        m_nGrowBy = nGrowBy;

    // Size zero releases the buffer itself, so capacity drops to 0 as well.
    if (nNewSize == 0) {
        m_pData.reset();
        m_nSize = m_nMaxSize = 0;
        return;
    }
    // The first allocation is exact, with no grow step, and make_unique value-initializes every
    // element to zero.
    if (!m_pData) {
        m_pData = std::make_unique<T[]>(static_cast<size_t>(nNewSize));
        m_nSize = m_nMaxSize = nNewSize;
        return;
    }
    // No reallocation is needed here. A shrink keeps old values past the size, so a later grow
    // inside the capacity resets that gap to T().
    if (nNewSize <= m_nMaxSize) {
        if (nNewSize > m_nSize)
            std::fill(m_pData.get() + m_nSize, m_pData.get() + nNewSize, T());
        m_nSize = nNewSize;
        return;
    }
    int step = m_nGrowBy;
    // A grow-by of 0 means automatic: one eighth of the current size, clamped to 4..1024. Size 20
    // gives 4, size 100 gives 12, and size 16000 gives 1024.
    if (step == 0)
        step = std::min(1024, std::max(4, m_nSize / 8));
    // The sum is done in 64 bits so that m_nMaxSize + step cannot overflow an int. The request
    // still wins when it is larger: capacity 100 with step 12 gives 112 for a request of 101, and
    // 200 for a request of 200.
    int64_t grown = std::max<int64_t>(int64_t(m_nMaxSize) + step, nNewSize);
    // Clamping cannot fall below nNewSize, which was already checked against MaxElements.
    int newMax = static_cast<int>(std::min<int64_t>(grown, MaxElements()));
    // The new buffer is zero-initialized, so the slots between the old size and nNewSize read as
    // T() once the old elements are copied in.
    auto block = std::make_unique<T[]>(static_cast<size_t>(newMax));
    std::copy(m_pData.get(), m_pData.get() + m_nSize, block.get());
    m_pData = std::move(block);
    m_nSize = nNewSize;
    m_nMaxSize = newMax;
}

template <typename T>
T CArrayOf<T>::GetAt(int i) const
{
    if (i < 0 || i >= m_nSize)
        throw CInvalidArgException();
    return m_pData[static_cast<size_t>(i)];
}

template <typename T>
void CArrayOf<T>::SetAt(int i, T v)
{
    if (i < 0 || i >= m_nSize)
        throw CInvalidArgException();
    m_pData[static_cast<size_t>(i)] = v;
}

template <typename T>
void CArrayOf<T>::SetAtGrow(int i, T v)
{
    // Checking against MaxElements rather than the size keeps i + 1 within the limit when SetSize
    // is called below.
    if (i < 0 || i >= MaxElements())
        throw CInvalidArgException();
    // Passing -1 keeps the stored grow-by.
    if (i >= m_nSize)
        SetSize(i + 1, -1);
    m_pData[static_cast<size_t>(i)] = v;
}

template <typename T>
int CArrayOf<T>::Append(const CArrayOf& src)
{
    // Self-append is refused because SetSize may replace m_pData, which would also be the source
    // of the copy.
    if (&src == this)
        throw CInvalidArgException();
    int old = m_nSize;
    // The sum is taken in 64 bits so that two large sizes cannot wrap an int before the
    // comparison.
    if (int64_t(old) + src.m_nSize > MaxElements())
        throw CInvalidArgException();
    SetSize(old + src.m_nSize, -1);
    if (src.m_nSize > 0)
        std::copy(src.m_pData.get(), src.m_pData.get() + src.m_nSize, m_pData.get() + old);
    return old;
}

template <typename T>
void CArrayOf<T>::Copy(const CArrayOf& src)
{
    // Copying onto itself changes nothing.
    if (&src == this)
        return;
    // A shrink keeps the capacity; only the size follows the source.
    SetSize(src.m_nSize, -1);
    if (src.m_nSize > 0)
        std::copy(src.m_pData.get(), src.m_pData.get() + src.m_nSize, m_pData.get());
}

template <typename T>
void CArrayOf<T>::FreeExtra()
{
    // The buffer is already exact.
    if (m_nSize == m_nMaxSize)
        return;
    std::unique_ptr<T[]> block;
    // With size 0 the replacement block stays null, so the buffer is released rather than
    // reallocated to zero elements.
    if (m_nSize > 0) {
        block = std::make_unique<T[]>(static_cast<size_t>(m_nSize));
        std::copy(m_pData.get(), m_pData.get() + m_nSize, block.get());
    }
    m_pData = std::move(block);
    m_nMaxSize = m_nSize;
}

template <typename T>
void CArrayOf<T>::InsertAt(int i, T v, int nCount)
{
    // The final size is max(i, size) + nCount, which must fit. An index past the end is allowed
    // and pads the gap.
    if (i < 0 || nCount < 1 || int64_t(std::max(i, m_nSize)) + nCount > MaxElements())
        throw CInvalidArgException();
    if (i >= m_nSize) {
        // Past the end, SetSize leaves the slots from the old size up to i as T(), and the new run
        // is filled after them.
        SetSize(i + nCount, -1);
    } else {
        int old = m_nSize;
        SetSize(old + nCount, -1);
        T* d = m_pData.get();
        // The destination lies to the right of the source and overlaps it, so the copy runs from
        // the back. With size 5 and 2 inserted at 1, elements 1..4 move to 3..6.
        std::copy_backward(d + i, d + old, d + old + nCount);
    }
    std::fill(m_pData.get() + i, m_pData.get() + i + nCount, v);
}

template <typename T>
void CArrayOf<T>::InsertAt(int i, const CArrayOf* src)
{
    if (!src || i < 0)
        throw CInvalidArgException();
    // An empty source changes nothing, not even for an index past the end.
    if (src->m_nSize == 0)
        return;
    // Taken first: the source may be this array, which the insertion moves.
    std::vector<T> items(src->m_pData.get(), src->m_pData.get() + src->m_nSize);
    // The first item only serves as filler while the slots are opened and the limits are checked;
    // the copy below overwrites the whole run.
    InsertAt(i, items[0], static_cast<int>(items.size()));
    std::copy(items.begin(), items.end(), m_pData.get() + i);
}

template <typename T>
void CArrayOf<T>::RemoveAt(int i, int nCount)
{
    // The 64-bit sum keeps a huge nCount from wrapping past the size check.
    if (i < 0 || nCount < 0 || int64_t(i) + nCount > m_nSize)
        throw CInvalidArgException();
    T* d = m_pData.get();
    // Moves the tail left over the removed run.
    if (nCount > 0)
        std::copy(d + i + nCount, d + m_nSize, d + i);
    m_nSize -= nCount;
    // What lies beyond the size is zero whenever it is exposed again.
    if (nCount > 0)
        std::fill(d + m_nSize, d + m_nSize + nCount, T());
}

// Only these three element types get member definitions compiled here, matching the header's
// extern declarations.
template class CArrayOf<uint16_t>;
template class CArrayOf<uint32_t>;
template class CArrayOf<CObject*>;

// ---------------------------------------------------------------------------
// Maps

template <typename V>
CMapWordTo<V>::CMapWordTo(int nBlockSize) : m_nBlockSize(nBlockSize > 0 ? nBlockSize : 10)
{
}

template <typename V>
CMapWordTo<V>::~CMapWordTo()
{
    // Frees the table and every block; what the stored pointers point to is not touched.
    RemoveAll();
}

template <typename V>
void CMapWordTo<V>::RemoveAll()
{
    // The table size is kept, so the next insert builds a table of the same size.
    m_pHashTable.reset();
    m_nCount = 0;
    m_pFreeList = nullptr;
    if (m_pBlocks)
        m_pBlocks->FreeDataChain();
    m_pBlocks = nullptr;
}

template <typename V>
void CMapWordTo<V>::InitHashTable(uint32_t nHashSize, bool bAllocNow)
{
    // A table can only be resized while the map holds no entries.
    if (m_nCount != 0)
        throw CInvalidArgException();
    // A size of 0 falls back to 17 buckets.
    if (nHashSize == 0)
        nHashSize = 17;
    m_pHashTable.reset();
    // Without bAllocNow the table stays null until operator[] first inserts.
    if (bAllocNow)
        m_pHashTable = std::make_unique<CAssoc*[]>(nHashSize);
    m_nHashTableSize = nHashSize;
}

template <typename V>
typename CMapWordTo<V>::CAssoc* CMapWordTo<V>::NewAssoc()
{
    if (!m_pFreeList) {
        // When the free list runs dry a whole block of m_nBlockSize entries is added. Blocks are
        // only returned by RemoveAll.
        CPlex* block = CPlex::Create(m_pBlocks, static_cast<size_t>(m_nBlockSize), sizeof(CAssoc));
        // Pushed last first, so that the block is handed out from its start.
        CAssoc* a = static_cast<CAssoc*>(block->data());
        for (int i = m_nBlockSize - 1; i >= 0; --i) {
            // Each slot is value-initialized before it goes onto the free list.
            CAssoc* slot = new (&a[i]) CAssoc{};
            slot->pNext = m_pFreeList;
            m_pFreeList = slot;
        }
    }
    CAssoc* a = m_pFreeList;
    m_pFreeList = a->pNext;
    a->pNext = nullptr;
    // A recycled entry still carries its old key and value, so both are reset.
    a->key = 0;
    a->value = V();
    // The count covers entries in use, not allocated slots.
    ++m_nCount;
    return a;
}

template <typename V>
void CMapWordTo<V>::FreeAssoc(CAssoc* a)
{
    // A freed entry goes to the head of the free list and is the next one handed out.
    a->pNext = m_pFreeList;
    m_pFreeList = a;
    // When the last entry goes, the whole table, free list and block chain are released, so
    // GetBlockCount returns 0 afterwards.
    if (--m_nCount == 0)
        RemoveAll();
}

template <typename V>
typename CMapWordTo<V>::CAssoc* CMapWordTo<V>::GetAssocAt(uint16_t key, uint32_t& bucket) const
{
    // The bucket is set even without a table, so operator[] can use it after creating one of the
    // same size. With 17 buckets, key 53 gives 53 >> 4 = 3 and bucket 3, while key 300 gives 18 %
    // 17 = 1.
    bucket = HashKey(key) % m_nHashTableSize;
    if (!m_pHashTable)
        return nullptr;
    for (CAssoc* a = m_pHashTable[bucket]; a; a = a->pNext)
        if (a->key == key)
            return a;
    return nullptr;
}

template <typename V>
bool CMapWordTo<V>::Lookup(uint16_t key, V& value) const
{
    uint32_t bucket;
    CAssoc* a = GetAssocAt(key, bucket);
    if (!a)
        return false;
    value = a->value;
    return true;
}

template <typename V>
V& CMapWordTo<V>::operator[](uint16_t key)
{
    uint32_t bucket;
    CAssoc* a = GetAssocAt(key, bucket);
    if (a)
        return a->value;
    // The table is created on the first insert. The bucket computed above stays valid because the
    // table size has not changed.
    if (!m_pHashTable)
        m_pHashTable = std::make_unique<CAssoc*[]>(m_nHashTableSize);
    a = NewAssoc();
    a->key = key;
    // The new entry goes to the head of its chain, so the newest key is met first.
    a->pNext = m_pHashTable[bucket];
    m_pHashTable[bucket] = a;
    return a->value;
}

template <typename V>
bool CMapWordTo<V>::RemoveKey(uint16_t key)
{
    if (!m_pHashTable)
        return false;
    // link always addresses the pointer that holds the current entry, so unlinking works the same
    // for the head of a chain and for any later entry.
    CAssoc** link = &m_pHashTable[HashKey(key) % m_nHashTableSize];
    for (CAssoc* a = *link; a; link = &a->pNext, a = a->pNext) {
        if (a->key == key) {
            *link = a->pNext;
            // This may empty the map and release everything, so the entry must be unlinked first.
            FreeAssoc(a);
            return true;
        }
    }
    return false;
}

template <typename V>
void CMapWordTo<V>::GetNextAssoc(POSITION& pos, uint16_t& key, V& value) const
{
    if (!pos || !m_pHashTable)
        throw CInvalidArgException();
    CAssoc* a = static_cast<CAssoc*>(pos);
    // The start marker resolves to the head of the first non-empty bucket. An allocated table with
    // no entries throws.
    if (pos == BEFORE_START_POSITION) {
        a = nullptr;
        for (uint32_t b = 0; b < m_nHashTableSize && !a; ++b)
            a = m_pHashTable[b];
        if (!a)
            throw CInvalidArgException();
    }
    // The next position is the rest of this chain, or else the head of the next non-empty bucket
    // after this entry's bucket, which is recomputed from its key. Order runs from bucket 0
    // upward, newest first within each bucket, and ends with a null position.
    CAssoc* next = a->pNext;
    for (uint32_t b = HashKey(a->key) % m_nHashTableSize + 1; !next && b < m_nHashTableSize; ++b)
        next = m_pHashTable[b];
    key = a->key;
    value = a->value;
    pos = next;
}

template <typename V>
int CMapWordTo<V>::GetBlockCount() const
{
    int n = 0;
    // Walks the chain from the newest block.
    for (CPlex* p = m_pBlocks; p; p = p->pNext)
        ++n;
    return n;
}

template <typename V>
int CMapWordTo<V>::GetFreeCount() const
{
    int n = 0;
    for (CAssoc* a = m_pFreeList; a; a = a->pNext)
        ++n;
    return n;
}

// Only the void* and CObject* value types are compiled, matching the header's extern declarations.
template class CMapWordTo<void*>;
template class CMapWordTo<CObject*>;
