// The base of every framework class: an atomic intrusive reference count. Objects are made with
// `new`, held by boost::intrusive_ptr and destroyed when the last pointer lets go.
#pragma once

#include "Tavik/Export.h"

// The pointer is part of the exported types: data held by intrusive pointers (CompoundData's map) is
// instantiated in the library, and an instantiation is only as visible as its template arguments.
namespace boost
{
template <class T> class TAVIK_API intrusive_ptr;
} // namespace boost

#include <boost/intrusive_ptr.hpp>

#include <atomic>

namespace Tavik
{

class TAVIK_API RefCounted
{
public:
    RefCounted() : m_refCount( 0 ) {}
    // A copy is a new object: it starts with no references of its own.
    RefCounted( const RefCounted & ) : m_refCount( 0 ) {}
    RefCounted &operator=( const RefCounted & ) { return *this; }

    void addRef() const { m_refCount.fetch_add( 1, std::memory_order_relaxed ); }
    void removeRef() const
    {
        if ( m_refCount.fetch_sub( 1, std::memory_order_acq_rel ) == 1 )
        {
            delete this;
        }
    }
    int refCount() const { return m_refCount.load( std::memory_order_acquire ); }

protected:
    virtual ~RefCounted();

private:
    mutable std::atomic<int> m_refCount;
};

inline void intrusive_ptr_add_ref( const RefCounted *r )
{
    r->addRef();
}

inline void intrusive_ptr_release( const RefCounted *r )
{
    r->removeRef();
}

} // namespace Tavik

// Declares TYPEPtr and ConstTYPEPtr for a class.
#define TAVIK_DECLARE_PTR( TYPE )                                                                            \
    typedef boost::intrusive_ptr<TYPE> TYPE##Ptr;                                                            \
    typedef boost::intrusive_ptr<const TYPE> Const##TYPE##Ptr;

namespace Tavik
{
TAVIK_DECLARE_PTR( RefCounted )
}
