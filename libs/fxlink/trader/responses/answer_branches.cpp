#include "trader/responses/answer_branches.h"

#include <map>

namespace fxlink::trader::responses {
namespace {

std::map<std::string, Branch>& branches() {
    static auto* map = new std::map<std::string, Branch>();
    return *map;
}

}  // namespace

BranchRegistration::BranchRegistration(const char* callback_name, Branch branch) {
    branches()[callback_name] = branch;
}

Branch find_branch(PyObject* callback_name) {
    if (!PyUnicode_Check(callback_name)) return nullptr;
    const char* name = PyUnicode_AsUTF8(callback_name);
    if (name == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    auto it = branches().find(name);
    return it == branches().end() ? nullptr : it->second;
}

}  // namespace fxlink::trader::responses
