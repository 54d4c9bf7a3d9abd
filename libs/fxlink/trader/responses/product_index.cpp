#include "trader/responses/product_index.h"

#include <cstdint>
#include <vector>

#include "foundation/dict_versions.h"
#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/keys/instruments.h"

namespace py = pybind11;

namespace fxlink::trader {

// One indexed record as the verification scan reads it: the record and its
// id (both kept alive by by_id) and the record's dict version when its
// ProductID was last read.
struct IndexedRecord {
    PyObject* id;
    PyObject* record;
    std::uint64_t version;
};

struct ProductIndex {
    py::dict by_id;       // instrument id -> (record, its ProductID or None, slot in `records`), as indexed
    py::dict by_product;  // ProductID -> {instrument id: record}
    std::vector<IndexedRecord> records;
    // The table's version when the index last matched it; none before the
    // first build.
    std::uint64_t table_version = 0;
    bool built = false;
};

namespace responses {
namespace {

void raise_if_failed(int status) {
    if (status < 0) throw py::error_already_set();
}

// The table's version tag is 0 where the interpreter gives none: the index is
// then never taken as in step, and each lookup builds it again.
bool in_step(TraderSession& st, const ProductIndex& ix) {
    const std::uint64_t version = dicts::version_of(st.ProductPropertyDict.ptr());
    return ix.built && version != 0 && version == ix.table_version;
}

// The record's ProductID (borrowed), or nullptr when it has none or the
// record is no dict.
PyObject* product_of(PyObject* record) {
    if (!PyDict_Check(record)) return nullptr;
    PyObject* product = PyDict_GetItemWithError(record, keys::ProductID);
    if (product == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return product;
}

// The members of `product` (borrowed), made when `create`; nullptr when it
// has none, or when the product cannot be a key (unhashable): no text equals
// such a value, so no answer can name it.
PyObject* members_of(ProductIndex& ix, PyObject* product, bool create) {
    PyObject* members = PyDict_GetItemWithError(ix.by_product.ptr(), product);
    if (members != nullptr) return members;
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    if (!create) return nullptr;
    py::dict made;
    raise_if_failed(PyDict_SetItem(ix.by_product.ptr(), product, made.ptr()));
    return made.ptr();
}

void index_record(ProductIndex& ix, PyObject* id, PyObject* record) {
    PyObject* product = product_of(record);
    PyObject* old = PyDict_GetItemWithError(ix.by_id.ptr(), id);
    if (old == nullptr && PyErr_Occurred()) throw py::error_already_set();
    std::size_t slot = ix.records.size();
    if (old != nullptr) {
        slot = PyLong_AsSize_t(PyTuple_GET_ITEM(old, 2));
        // The id moves out of the product it was indexed under.
        PyObject* old_product = PyTuple_GET_ITEM(old, 1);
        if (old_product != Py_None) {
            if (PyObject* members = members_of(ix, old_product, false)) {
                if (PyDict_DelItem(members, id) < 0) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                    PyErr_Clear();
                }
            }
        }
    }
    py::tuple entry =
        py::make_tuple(py::handle(record), py::handle(product != nullptr ? product : Py_None), py::int_(slot));
    raise_if_failed(PyDict_SetItem(ix.by_id.ptr(), id, entry.ptr()));
    // The key stored in by_id keeps the id alive, the entry the record.
    const IndexedRecord indexed{id, record, dicts::version_of(record)};
    if (slot == ix.records.size())
        ix.records.push_back(indexed);
    else
        ix.records[slot] = indexed;
    if (product == nullptr) return;
    if (PyObject* members = members_of(ix, product, true)) raise_if_failed(PyDict_SetItem(members, id, record));
}

// Records changed in place since they were indexed (their dict version
// moved; the session's own rate merges move it too): each one's ProductID
// is read again and the record moves to its new product when it changed.
void follow_changed_records(ProductIndex& ix) {
    constexpr std::size_t kAhead = 16;  // records whose version tag is fetched ahead of its test
    for (std::size_t i = 0; i < ix.records.size(); ++i) {
        if (i + kAhead < ix.records.size()) __builtin_prefetch(ix.records[i + kAhead].record);
        IndexedRecord& r = ix.records[i];
        const std::uint64_t version = dicts::version_of(r.record);
        if (version != 0 && version == r.version) continue;
        PyObject* entry = PyDict_GetItemWithError(ix.by_id.ptr(), r.id);
        if (entry == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        PyObject* indexed = PyTuple_GET_ITEM(entry, 1);
        PyObject* now = product_of(r.record);
        const bool same = now == nullptr ? indexed == Py_None : indexed != Py_None && values::equals(now, indexed);
        if (same)
            r.version = version;
        else
            index_record(ix, r.id, r.record);  // rewrites slot i
    }
}

void rebuild_index(TraderSession& st, ProductIndex& ix) {
    ix.built = false;
    ix.records.clear();
    PyDict_Clear(ix.by_id.ptr());
    PyDict_Clear(ix.by_product.ptr());
    const py::object table = st.ProductPropertyDict;
    for (auto [id, record] : walks::dict_items(table)) index_record(ix, id.ptr(), record.ptr());
    ix.table_version = dicts::version_of(table.ptr());
    ix.built = true;
}

// The indexed members of `product`, each checked against the table: false
// when one no longer holds (the record was replaced, removed or moved to
// another product).
bool collect(TraderSession& st, ProductIndex& ix, PyObject* product, py::list& found) {
    PyObject* members = members_of(ix, product, false);
    if (members == nullptr) return true;
    PyObject* table = st.ProductPropertyDict.ptr();
    for (auto [held_id, held_record] : walks::dict_items(members)) {
        PyObject* id = held_id.ptr();
        PyObject* record = held_record.ptr();
        PyObject* current = PyDict_GetItemWithError(table, id);
        if (current == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (current != record) return false;
        PyObject* now = product_of(record);
        if (now == nullptr || !values::equals(now, product)) return false;
        found.append(py::handle(record));
    }
    return true;
}

}  // namespace

void store_instrument(TraderSession& st, PyObject* id, PyObject* record) {
    ProductIndex& ix = *st.product_index;
    PyObject* table = st.ProductPropertyDict.ptr();
    const bool followed = in_step(st, ix);
    raise_if_failed(PyDict_SetItem(table, id, record));
    if (!followed) return;  // the next lookup builds it from the table
    ix.built = false;
    index_record(ix, id, record);
    ix.table_version = dicts::version_of(table);
    ix.built = true;
}

void reindex_instrument(TraderSession& st, PyObject* id) {
    ProductIndex& ix = *st.product_index;
    if (!in_step(st, ix)) return;
    PyObject* record = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), id);
    if (record == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    ix.built = false;
    index_record(ix, id, record);
    ix.built = true;
}

py::list instruments_of_product(TraderSession& st, PyObject* product) {
    ProductIndex& ix = *st.product_index;
    if (!in_step(st, ix))
        rebuild_index(st, ix);
    else
        follow_changed_records(ix);
    py::list found;
    if (collect(st, ix, product, found)) return found;
    rebuild_index(st, ix);  // a record was changed in place
    found = py::list();
    collect(st, ix, product, found);
    return found;
}

}  // namespace responses

void make_product_index(TraderSession& st) {
    st.product_index = std::make_shared<ProductIndex>();
    responses::rebuild_index(st, *st.product_index);
}

}  // namespace fxlink::trader
