// Argument conversion that refuses instances whose __init__ never ran.
//
// Python can create an instance of a bound class without initialising it:
// CppTessaformRegressor.__new__(CppTessaformRegressor), or the same for any of
// the four classes. Such an instance holds no native object. pybind11 would
// hand its methods and attribute accessors freshly allocated, unconstructed
// memory in place of one, so they would read garbage and could crash the
// interpreter. The casters below check, before that happens, that the
// instance's native object was constructed, and raise TypeError otherwise.
//
// Every translation unit that converts these classes includes this header
// (through registrations.hpp), so all of them use the same casters.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "tessaform/model.hpp"
#include "tessaform/records.hpp"

namespace tessaform_bindings {

template <class T>
class initialized_only_caster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        const pybind11::detail::type_info* type = pybind11::detail::get_type_info(typeid(T));
        if (type != nullptr && src && PyObject_TypeCheck(src.ptr(), type->type)) {
            auto* inst = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
            if (!inst->get_value_and_holder(type).holder_constructed()) {
                throw pybind11::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                                           " object was created without __init__ and holds no value");
            }
        }
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

}  // namespace tessaform_bindings

namespace pybind11::detail {

template <>
class type_caster<tessaform::TessaformConfig>
    : public tessaform_bindings::initialized_only_caster<tessaform::TessaformConfig> {};
template <>
class type_caster<tessaform::PartitionCoeffs>
    : public tessaform_bindings::initialized_only_caster<tessaform::PartitionCoeffs> {};
template <>
class type_caster<tessaform::TessaformRegressor>
    : public tessaform_bindings::initialized_only_caster<tessaform::TessaformRegressor> {};
template <>
class type_caster<tessaform::TessaformClassifier>
    : public tessaform_bindings::initialized_only_caster<tessaform::TessaformClassifier> {};

}  // namespace pybind11::detail
