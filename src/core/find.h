// The lookup every list of records needs: the first element whose field equals a key.
#pragma once
#include <iterator>

namespace zv {

// find(state.Sites, &Site::Domain, domain): a pointer to the first element whose field equals
// `key` (const when the list is), or nullptr.
template <class List, class Field, class Rec, class Key>
auto find(List& list, Field Rec::*field, const Key& key) -> decltype(&*std::begin(list)) {
  for (auto& x : list)
    if (x.*field == key) return &x;
  return nullptr;
}

}  // namespace zv
