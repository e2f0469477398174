// Application delegate: filled in with the host.
