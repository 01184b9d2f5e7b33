package p

func F( {
	// été
