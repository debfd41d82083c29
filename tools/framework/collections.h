// The configuration tool's containers: growable arrays of 16-bit, 32-bit
// and object-pointer elements, and maps from a 16-bit key to a pointer or an
// object pointer whose entries come from chained blocks. Growth, bucket and
// iteration order are fixed, because the language-file reader and the
// tool's lists rely on them. Bad arguments throw CInvalidArgException
// ("Invalid Arg!").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

class CInvalidArgException : public std::invalid_argument {
public:
    CInvalidArgException() : std::invalid_argument("Invalid Arg!") {}
};

class CObject {
public:
    virtual ~CObject() = default;
};

// One allocation block: a header linking to the next block, then the
// payload. Blocks are only ever freed as a whole chain.
struct CPlex {
    CPlex* pNext;

    void* data();
    // A zeroed block of count * element_size payload bytes, put in front of
    // the chain `head` (which then points at it). Zero or overflowing sizes
    // throw.
    static CPlex* Create(CPlex*& head, size_t count, size_t element_size);
    void FreeDataChain();
};

// Array of trivially copyable elements with the framework's growth rule.
template <typename T>
class CArrayOf {
public:
    CArrayOf() = default;
    CArrayOf(const CArrayOf&) = delete;
    CArrayOf& operator=(const CArrayOf&) = delete;

    int GetSize() const { return m_nSize; }
    int GetCapacity() const { return m_nMaxSize; }
    int GetGrowBy() const { return m_nGrowBy; }
    const T* GetData() const { return m_pData.get(); }

    // A grow-by of 0 or more replaces the stored one; a negative one keeps it.
    void SetSize(int nNewSize, int nGrowBy = -1);
    void RemoveAll() { SetSize(0, -1); }
    T GetAt(int i) const;
    void SetAt(int i, T v);
    void SetAtGrow(int i, T v);
    // Returns the index of the first appended element.
    int Append(const CArrayOf& src);
    void Copy(const CArrayOf& src);
    void FreeExtra();
    void InsertAt(int i, T v, int nCount = 1);
    void InsertAt(int i, const CArrayOf* src);
    void RemoveAt(int i, int nCount = 1);

    static int MaxElements();

private:
    std::unique_ptr<T[]> m_pData;
    int m_nSize = 0;
    int m_nMaxSize = 0;
    int m_nGrowBy = 0;
};

extern template class CArrayOf<uint16_t>;
extern template class CArrayOf<uint32_t>;
extern template class CArrayOf<CObject*>;

class CWordArray : public CObject, public CArrayOf<uint16_t> {};
class CDWordArray : public CObject, public CArrayOf<uint32_t> {};
class CObArray : public CObject, public CArrayOf<CObject*> {
public:
    // An array is itself a CObject: these keep the two forms apart.
    void InsertAt(int i, CObject* v, int nCount = 1) { CArrayOf::InsertAt(i, v, nCount); }
    void InsertAt(int i, const CObArray* src) { CArrayOf::InsertAt(i, static_cast<const CArrayOf*>(src)); }
};

// Iteration position of the maps: null ends, the start marker has all bits
// set, anything else is an entry.
using POSITION = void*;
inline POSITION const BEFORE_START_POSITION = reinterpret_cast<POSITION>(~uintptr_t(0));

// Map from a 16-bit key: 17 buckets unless set otherwise, a bucket chosen
// by key >> 4, newest entry first in its chain, entries taken from blocks of
// `blockSize` (10 when not above 0).
template <typename V>
class CMapWordTo {
public:
    struct CAssoc {
        CAssoc* pNext;
        V value;
        uint16_t key;
    };

    explicit CMapWordTo(int nBlockSize = 10);
    ~CMapWordTo();
    CMapWordTo(const CMapWordTo&) = delete;
    CMapWordTo& operator=(const CMapWordTo&) = delete;

    int GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }
    bool Lookup(uint16_t key, V& value) const;
    V& operator[](uint16_t key);
    void SetAt(uint16_t key, V value) { (*this)[key] = value; }
    bool RemoveKey(uint16_t key);
    void RemoveAll();
    // Only on an empty map: entries would be lost from the old table.
    void InitHashTable(uint32_t nHashSize, bool bAllocNow = true);
    uint32_t GetHashTableSize() const { return m_nHashTableSize; }
    POSITION GetStartPosition() const { return m_nCount == 0 ? nullptr : BEFORE_START_POSITION; }
    void GetNextAssoc(POSITION& pos, uint16_t& key, V& value) const;
    static uint32_t HashKey(uint16_t key) { return static_cast<uint32_t>(key) >> 4; }

    // Number of allocated blocks and of associations waiting for reuse.
    int GetBlockCount() const;
    int GetFreeCount() const;

private:
    CAssoc* NewAssoc();
    void FreeAssoc(CAssoc* a);
    CAssoc* GetAssocAt(uint16_t key, uint32_t& bucket) const;

    std::unique_ptr<CAssoc*[]> m_pHashTable;
    uint32_t m_nHashTableSize = 17;
    int m_nCount = 0;
    CAssoc* m_pFreeList = nullptr;
    CPlex* m_pBlocks = nullptr;
    int m_nBlockSize;
};

extern template class CMapWordTo<void*>;
extern template class CMapWordTo<CObject*>;

class CMapWordToPtr : public CObject, public CMapWordTo<void*> {
public:
    explicit CMapWordToPtr(int nBlockSize = 10) : CMapWordTo<void*>(nBlockSize) {}
};

class CMapWordToOb : public CObject, public CMapWordTo<CObject*> {
public:
    explicit CMapWordToOb(int nBlockSize = 10) : CMapWordTo<CObject*>(nBlockSize) {}
};
