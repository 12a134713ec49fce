// The shared object's own translation unit; its content comes from the subsystem archives.
