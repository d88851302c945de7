// Configuration of the AI server from the camera's settings, end to end.
