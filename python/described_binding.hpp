#pragma once

// The one template behind the measurement-job bindings: parameter classes with
// one read-write property per record member, field-wise constructors of records,
// jobs and stop conditions, the parameters property of a job and the dictionary
// readers, all stamped out from the records' described member lists, so that
// every Python name is the member's name by construction.
//
// Arguments and properties follow the order in which the members are declared.
// The described list is the wire order of the record's JSON form, which for some
// DC records puts output_data_rate and current_range first; the declaration
// order is recovered from the member addresses at compile time.
//
// Include only in the sources that bind job classes: every use instantiates the
// binding library's dispatch code for the record.

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "conversions.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"

namespace DescribedBinding {

// A docstring for the member of that name.
struct MemberDoc {
    const char* name;
    const char* doc;
};

template <class R, class T1, class T2>
consteval bool declaredBefore(T1 R::*first, T2 R::*second)
{
    // Members of one object compare by their order of declaration.
    R record{};
    return static_cast<const void*>(&(record.*first)) < static_cast<const void*>(&(record.*second));
}

template <class R>
struct DeclaredBefore {
    template <class A, class B>
    using fn = boost::mp11::mp_bool<declaredBefore<R>(A::pointer, B::pointer)>;
};

// The described members of R in declaration order.
template <class R>
using Members = boost::mp11::mp_sort_q<boost::describe::describe_members<R, boost::describe::mod_public>,
                                       DeclaredBefore<R>>;

template <class Pointer>
struct PointerTarget;

template <class R, class T>
struct PointerTarget<T R::*> {
    using type = T;
    using record = R;
};

// The type of the member that descriptor D describes.
template <class D>
using MemberType = typename PointerTarget<std::remove_cv_t<decltype(D::pointer)>>::type;

template <class T>
inline constexpr bool isOptional = false;

template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool isRecordList = false;

template <class E>
inline constexpr bool isRecordList<std::vector<E>> = boost::describe::has_describe_members<E>::value;

// The constructor argument of a member: an optional member takes its value type,
// which always sets it.
template <class T>
struct ArgumentOf {
    using type = T;
};

template <class T>
struct ArgumentOf<std::optional<T>> {
    using type = T;
};

template <class D>
using Argument = typename ArgumentOf<MemberType<D>>::type;

template <class R>
inline constexpr std::size_t memberCount = boost::mp11::mp_size<Members<R>>::value;

inline const char* docOf(std::span<const MemberDoc> docs, const char* name)
{
    for (const auto& entry : docs) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.doc;
        }
    }
    return nullptr;
}

// Each docstring must name a member, so that a misspelt name cannot drop it silently.
template <class R>
void requireMemberNames(std::span<const MemberDoc> docs)
{
    for (const auto& entry : docs) {
        bool found = false;
        boost::mp11::mp_for_each<Members<R>>(
            [&](auto member) { found = found || std::strcmp(member.name, entry.name) == 0; });
        if (!found) {
            throw std::logic_error(std::string("no member named ") + entry.name);
        }
    }
}

// A read-write property for the member at `pointer` of a record on the class of
// C, which is the record or holds it as a base. Reading gives a new Python value
// (a list of new objects for a list member), so nothing read refers into storage
// that a later write replaces; writing converts the value and replaces the
// member whole.
template <auto pointer, class C, class... Options>
void defineMemberProperty(py::class_<C, Options...>& cls, const char* name, const char* doc = nullptr)
{
    using R = typename PointerTarget<decltype(pointer)>::record;
    using T = typename PointerTarget<decltype(pointer)>::type;
    auto get = [](const C& object) -> T { return static_cast<const R&>(object).*pointer; };
    auto set = [](C& object, const T& value) { static_cast<R&>(object).*pointer = value; };
    if (doc != nullptr) {
        cls.def_property(name, get, set, doc);
    } else {
        cls.def_property(name, get, set);
    }
}

// One such property per member of R, named as the member.
template <class R, class C, class... Options>
void defineMemberProperties(py::class_<C, Options...>& cls, std::span<const MemberDoc> docs = {})
{
    requireMemberNames<R>(docs);
    boost::mp11::mp_for_each<Members<R>>([&](auto member) {
        defineMemberProperty<decltype(member)::pointer>(cls, member.name, docOf(docs, member.name));
    });
}

// The field-wise constructor of a record R: one argument per member in
// declaration order. Optional members default to their value type's initial
// value (DriftCorrection.FULL, False); the members from index Required on default
// to their values in a given record, by default the record's own initial values.
template <class R, std::size_t Required = memberCount<R>, class M = Members<R>>
struct FieldWise;

template <class R, std::size_t Required, template <class...> class List, class... D>
struct FieldWise<R, Required, List<D...>> {
    static R record(Argument<D>... values)
    {
        R result{};
        ((result.*D::pointer = std::move(values)), ...);
        return result;
    }

    // py::init over a factory make(record, tail...) that returns the new object.
    template <class... Tail, class Make>
    static auto init(Make make)
    {
        return py::init([make](Argument<D>... values, Tail... tail) {
            return make(record(std::move(values)...), std::move(tail)...);
        });
    }

    // The members from index Required on default to their values in `defaults`.
    static auto arguments(const R& defaults = R{}) { return std::make_tuple(argument<D>(defaults)...); }

private:
    template <class Descriptor>
    static auto argument([[maybe_unused]] const R& defaults)
    {
        constexpr std::size_t index = boost::mp11::mp_find<boost::mp11::mp_list<D...>, Descriptor>::value;
        using T = MemberType<Descriptor>;
        if constexpr (isOptional<T>) {
            return py::arg(Descriptor::name) = typename T::value_type{};
        } else if constexpr (index >= Required) {
            return py::arg(Descriptor::name) = defaults.*Descriptor::pointer;
        } else {
            return py::arg(Descriptor::name);
        }
    }
};

// Registers cls.def(init, arguments..., extra...) with the field-wise arguments of R.
template <class R, std::size_t Required = memberCount<R>, class Class, class Init, class... Extra>
void defineFieldWiseInit(Class& cls, Init init, Extra&&... extra)
{
    std::apply([&](auto&&... arguments) { cls.def(std::move(init), arguments..., std::forward<Extra>(extra)...); },
               FieldWise<R, Required>::arguments());
}

using MetaData = std::map<std::string, std::string>;
using StopConditions = std::vector<std::shared_ptr<AbstractStopCondition>>;

// The job's meta data from the Python dict; a key or value that is no text raises
// the binding library's cast error, which names the dict's type.
inline MetaData metaDataFromDict(const py::dict& metaData)
{
    return metaData.cast<MetaData>();
}

// The parameter class of a job: the job's parameter object with one property per
// member of its record, and no constructor.
template <class Job>
auto defineParameterClass(py::module_& scope, const char* name, std::span<const MemberDoc> docs = {})
{
    using Parameters = typename Job::SerializableParameterStruct;
    py::class_<Parameters, std::unique_ptr<Parameters>> cls(scope, name);
    defineMemberProperties<typename Job::ParameterRecord>(cls, docs);
    return cls;
}

// The job's parameters property: reading gives the job's own parameter object,
// which keeps the job alive; writing copies every record member of another
// parameter object of the same class into it. The docstring names the parameter
// class in the job class's module under the package, which offers the
// extension's submodules under its own name.
template <class Job, class... Options>
void defineParametersProperty(py::class_<Job, Options...>& cls, const char* parameterClassName)
{
    using Parameters = typename Job::SerializableParameterStruct;
    std::string moduleName = py::str(cls.attr("__module__"));
    if (moduleName.starts_with('_')) {
        moduleName.erase(0, 1);
    }
    cls.def_property(
        "parameters", [](Job& job) -> Parameters& { return job.parameter; },
        [](Job& job, const Parameters& parameters) { job.setParameters(parameters); },
        py::return_value_policy::reference_internal,
        ("object with the parameters that were passed to the constructor of type :class:`" + moduleName + "." +
         parameterClassName + "`")
            .c_str());
}

// An impedance job's class with its field-wise constructor (the record's members,
// then meta_data).
template <class Job>
auto defineAcJobClass(py::module_& scope, const char* name, const char* initDoc)
{
    using Record = typename Job::ParameterRecord;
    py::class_<Job, AbstractMeasurementJob, std::unique_ptr<Job>> cls(scope, name);
    defineFieldWiseInit<Record>(cls, FieldWise<Record>::template init<py::dict>([](Record record, py::dict metaData) {
                                    return std::make_unique<Job>(record, metaDataFromDict(metaData));
                                }),
                                py::arg("meta_data") = py::dict(), initDoc);
    return cls;
}

// A record class of its own: the field-wise constructor and one property per member.
template <class R>
void defineRecordClass(py::module_& scope, const char* name, const char* initDoc, std::span<const MemberDoc> docs)
{
    py::class_<R> cls(scope, name);
    defineFieldWiseInit<R>(cls, FieldWise<R>::init([](R record) { return record; }), initDoc);
    defineMemberProperties<R>(cls, docs);
}

// The job from an object of the record's own class, copied unchanged.
template <class Job, class... Options>
void defineRecordInit(py::class_<Job, Options...>& cls, const char* initDoc)
{
    using Record = typename Job::ParameterRecord;
    cls.def(py::init([](const Record& table, py::dict metaData) {
                return std::make_unique<Job>(table, metaDataFromDict(metaData));
            }),
            py::arg("table"), py::arg("meta_data") = py::dict(), initDoc);
}

// A DC technique's job class with its field-wise constructor (the record's
// members, then meta_data and stop_conditions) and the parameters property. The
// members from index Required on default to the record's initial values.
template <class Job, std::size_t Required = memberCount<typename Job::ParameterRecord>>
void defineDcJobClass(py::module_& scope, const char* name, const char* parameterClassName, const char* initDoc)
{
    using Record = typename Job::ParameterRecord;
    py::class_<Job, AbstractMeasurementJob, std::unique_ptr<Job>> cls(scope, name);
    defineFieldWiseInit<Record, Required>(
        cls,
        FieldWise<Record, Required>::template init<py::dict, StopConditions>(
            [](Record record, py::dict metaData, StopConditions stopConditions) {
                return std::make_unique<Job>(record, metaDataFromDict(metaData), std::move(stopConditions));
            }),
        py::arg("meta_data") = py::dict(), py::arg("stop_conditions") = py::list(), initDoc);
    defineParametersProperty(cls, parameterClassName);
}

// A DC technique: its parameter class, then its job class.
template <class Job>
void defineDcJob(py::module_& scope, const char* parameterClassName, const char* jobClassName, const char* initDoc)
{
    defineParameterClass<Job>(scope, parameterClassName);
    defineDcJobClass<Job>(scope, jobClassName, parameterClassName, initDoc);
}

// Reads a record R from a dict by its JSON key names, members in declaration
// order: a required key by subscription (KeyError when missing), an optional
// member only when its key is present (else its value type's initial value, so it
// is always set), a list of records from a sequence (else TypeError, see
// isItemSequence), reading each item with asMapping(item). An item reads its keys
// last member first. A value that does not convert raises the binding library's
// cast error, which names the value's type. Other keys are ignored.
template <class R, class AsMapping>
R recordFromDict(const py::dict& table, AsMapping asMapping)
{
    R record{};
    boost::mp11::mp_for_each<Members<R>>([&](auto member) {
        using T = MemberType<decltype(member)>;
        auto& target = record.*decltype(member)::pointer;
        if constexpr (isOptional<T>) {
            using Value = typename T::value_type;
            target = table.contains(member.name) ? py::object(table[member.name]).cast<Value>() : Value{};
        } else if constexpr (isRecordList<T>) {
            using Entry = typename T::value_type;
            for (const py::handle item : itemSequence(table[member.name], member.name)) {
                const py::object entry = asMapping(item);
                Entry value{};
                boost::mp11::mp_for_each<boost::mp11::mp_reverse<Members<Entry>>>([&](auto entryMember) {
                    value.*decltype(entryMember)::pointer =
                        py::object(entry[entryMember.name]).template cast<MemberType<decltype(entryMember)>>();
                });
                target.push_back(value);
            }
        } else {
            target = py::object(table[member.name]).cast<T>();
        }
    });
    return record;
}

// The item as it is, read by subscription.
inline py::object subscribedItem(py::handle item)
{
    return py::reinterpret_borrow<py::object>(item);
}

// A dict made from the item with Python's dict(); a dict is taken as it is.
inline py::object itemAsDict(py::handle item)
{
    return py::dict(py::reinterpret_borrow<py::object>(item));
}

// The job from a dict read by recordFromDict, then the meta data.
template <class Job, class AsMapping, class... Options>
void defineDictInit(py::class_<Job, Options...>& cls, const char* argumentName, AsMapping asMapping,
                    const char* initDoc)
{
    using Record = typename Job::ParameterRecord;
    cls.def(py::init([asMapping](const py::dict& table, py::dict metaData) {
                Record record = recordFromDict<Record>(table, asMapping);
                return std::make_unique<Job>(record, metaDataFromDict(metaData));
            }),
            py::arg(argumentName), py::arg("meta_data") = py::dict(), initDoc);
}

} // namespace DescribedBinding
