// Keeps the object library non-empty while subsystems are added.
