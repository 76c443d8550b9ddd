// The wire module's first translation unit; real sources join it by pattern.
namespace orb::wire {
int module_anchor() { return 0; }
}  // namespace orb::wire
